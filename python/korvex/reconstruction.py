"""Watertight surfaces from point clouds: the 0.5 level of the cloud's winding number on a grid, by marching
cubes. A cloud without normals is oriented first (see `korvex.orient_points`)."""

from __future__ import annotations

from typing import TYPE_CHECKING, Optional, Union

import trimesh

if TYPE_CHECKING:
    from .loading import PathLike
    from .surface import Surface

DEFAULT_RESOLUTION = 128  # grid samples along the longest side of the padded box
DEFAULT_PADDING = 0.05  # growth of the box on every side, as a fraction of its largest extent


def reconstruct(source: Union["Surface", "PathLike"], resolution: int = DEFAULT_RESOLUTION,
                padding: float = DEFAULT_PADDING, progress: bool = True, level: float = 0.5,
                memory_budget: Optional[int] = None) -> trimesh.Trimesh:
    """A watertight triangle mesh of the surface a point cloud samples.

    The winding number of `source` is evaluated on a grid of cubic voxels over its bounds (padded by
    `padding` times their largest extent), `resolution` samples along the longest side, and the surface where
    it crosses `level` is extracted by marching cubes; the field is closed off at the grid's boundary, so the
    mesh is watertight. Its faces point outward.

    Parameters
    ----------
    source : korvex.Surface, str or os.PathLike
        A surface (usually a point cloud; any surface works), or a file `korvex.load` reads: a cloud without
        normals gets them estimated and oriented outward.
    resolution : int, optional
        Samples along the longest side of the padded box (default 128); the mesh's detail is about one voxel.
    padding : float, optional
        Growth of the box on every side, as a fraction of its largest extent (default 0.05).
    progress : bool, optional
        Show tqdm progress bars (default true).
    level : float, optional
        The winding number at which the surface lies (default 0.5).
    memory_budget : int, optional
        Bytes the grid's evaluation may hold (see `korvex.Surface.grid`).

    Returns
    -------
    trimesh.Trimesh
    """
    from .surface import Surface

    if isinstance(resolution, bool) or int(resolution) != resolution or resolution < 2:
        raise ValueError(f"resolution must be a whole number of at least 2, got {resolution}")
    surface = source if isinstance(source, Surface) else Surface.from_file(source)
    grid = surface.grid(int(resolution), padding=padding, cubic=True, progress=progress,
                        memory_budget=memory_budget)
    return grid.isosurface(level)
