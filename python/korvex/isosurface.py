"""Iso-surfaces of a grid's field, by marching cubes (scikit-image)."""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np
import trimesh

if TYPE_CHECKING:
    from .grid import Grid


def isosurface(grid: "Grid", level: float = 0.5) -> trimesh.Trimesh:
    """The triangles where the field of `grid` crosses `level`, in the grid's coordinates, faces oriented
    outward: towards decreasing winding numbers, towards increasing signed distances. The field is padded by
    one sample of its outside value (its lowest winding number, its largest distance) on every side, so that a
    surface cut by the grid's boundary is closed there."""
    from skimage.measure import marching_cubes

    values = np.asarray(grid.values, dtype=np.float32)
    if min(values.shape) < 2:
        raise ValueError(f"marching cubes needs at least 2 samples along every axis, got {values.shape}")
    finite = values[np.isfinite(values)]
    if finite.size == 0 or not (finite.min() < level < finite.max()):
        raise ValueError(f"the field does not cross the level {level} (its range is "
                         f"{finite.min() if finite.size else 'empty'}..{finite.max() if finite.size else ''})")
    distances = grid.field == "sdf"
    fill = max(float(finite.max()), level + 1.0) if distances else min(float(finite.min()), level - 1.0)
    padded = np.pad(np.nan_to_num(values, nan=fill), 1, constant_values=fill)
    vertices, faces, _, _ = marching_cubes(padded, level=level, spacing=tuple(grid.spacing))
    vertices += grid.origin - grid.spacing  # undo the padding's shift
    # scikit-image orients faces towards increasing values: outward for distances, inward for winding numbers.
    mesh = trimesh.Trimesh(vertices=vertices, faces=faces if distances else faces[:, ::-1], process=True)
    # Where the field equals the level at a sample, corners of neighbouring cells coincide and merge, leaving
    # triangles with a repeated corner, whose edges would be used three times: they are dropped.
    corners = mesh.faces
    mesh.update_faces((corners[:, 0] != corners[:, 1]) & (corners[:, 1] != corners[:, 2])
                      & (corners[:, 2] != corners[:, 0]))
    mesh.remove_unreferenced_vertices()
    return mesh
