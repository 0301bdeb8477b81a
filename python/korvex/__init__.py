"""Generalized winding numbers of meshes, triangle soups and oriented point clouds, over the `korvex_module`
engine: surfaces from files, trimesh meshes or arrays; winding numbers and inside/outside answers at query
points; grids in bounded memory with pictures and iso-surfaces.

>>> import korvex
>>> surface = korvex.load("bunny.off")
>>> grid = surface.grid(128)
>>> grid.save_slice("slice.png")
>>> grid.save_isosurface("bunny_field.ply")
"""

from .grid import Grid
from .point_areas import estimate_point_areas
from .surface import Surface

load = Surface.from_file

__all__ = ["Grid", "Surface", "estimate_point_areas", "load"]
