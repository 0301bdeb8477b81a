"""Reading surfaces from files: meshes in any format trimesh reads (scenes merged into one mesh), and text
point clouds with normals (x y z nx ny nz per line)."""

from __future__ import annotations

import os
import pathlib
from typing import Optional, Union

import numpy as np
import trimesh

PathLike = Union[str, "os.PathLike[str]"]

POINT_CLOUD_SUFFIXES = (".xyz", ".xyzn", ".pts")


def checked_path(path: PathLike) -> pathlib.Path:
    """`path` as a Path to an existing readable file, or FileNotFoundError / PermissionError naming it."""
    path = pathlib.Path(path)
    if not path.exists():
        raise FileNotFoundError(f"no such file: {path}")
    if path.is_dir():
        raise IsADirectoryError(f"expected a file, got the directory {path}")
    if not os.access(path, os.R_OK):
        raise PermissionError(f"cannot read {path}: permission denied")
    return path


def read_mesh(path: pathlib.Path) -> trimesh.Trimesh:
    """The mesh in `path`, every geometry of a scene transformed into place and merged into one mesh."""
    try:
        loaded = _read_off(path) if path.suffix.lower() == ".off" else None
        if loaded is None:
            loaded = trimesh.load(path, force="mesh", process=False)
    except Exception as error:
        raise ValueError(f"cannot read a mesh from {path}: {error}") from error
    if not isinstance(loaded, trimesh.Trimesh) or len(loaded.faces) == 0:
        raise ValueError(f"{path} holds no triangles (an empty mesh or a point cloud without normals)")
    return loaded


def _read_off(path: pathlib.Path) -> Optional[trimesh.Trimesh]:
    """A text OFF file by the package's own reader (fast, and right on polygons); None for binary OFF."""
    from .off_format import BinaryOff, read_off

    try:
        vertices, faces = read_off(path)
    except BinaryOff:
        return None
    return trimesh.Trimesh(vertices, faces, process=False)


def read_oriented_points(path: pathlib.Path) -> tuple[np.ndarray, np.ndarray]:
    """Points (N, 3) and normals (N, 3) from a text file of lines "x y z nx ny nz"."""
    try:
        table = np.loadtxt(path, dtype=np.float64, ndmin=2, comments="#")
    except Exception as error:
        raise ValueError(f"cannot read points from {path}: {error}") from error
    if table.shape[0] == 0:
        raise ValueError(f"{path} holds no points")
    if table.shape[1] != 6:
        raise ValueError(f"{path}: expected 6 columns per line (x y z nx ny nz), found {table.shape[1]}")
    return table[:, :3], table[:, 3:]
