"""Reading surfaces from files: meshes in any format trimesh reads (scenes merged into one mesh), PLY point clouds
(with or without nx ny nz), and text point clouds of lines "x y z" or "x y z nx ny nz" (.xyz, .xyzn, .pwn, .pts).

A file either gives triangles (a `trimesh.Trimesh`) or points (a `trimesh.PointCloud`, whose
`metadata["normals"]` holds the normals when the file has them), or fails with a ValueError that names it and
says what is wrong."""

from __future__ import annotations

import importlib.util
import json
import os
import pathlib
import struct
from typing import Optional, Union

import numpy as np
import trimesh

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

POINT_CLOUD_SUFFIXES = (".xyz", ".xyzn", ".pwn", ".pts")  # text clouds
GLTF_SUFFIXES = (".gltf", ".glb")
DRACO_EXTENSION = "KHR_draco_mesh_compression"


def as_path(path: PathLike) -> pathlib.Path:
    """`path` (str, bytes or os.PathLike) as a Path; bytes that are not UTF-8 are kept as the file system's
    surrogate escapes, so any file name the system allows can be opened."""
    return pathlib.Path(os.fsdecode(path))


def checked_path(path: PathLike) -> pathlib.Path:
    """`path` as a Path to an existing readable file, or FileNotFoundError / PermissionError naming it."""
    path = as_path(path)
    if not path.exists():
        raise FileNotFoundError(f"no such file: {path}")
    if path.is_dir():
        raise IsADirectoryError(f"expected a file, got the directory {path}")
    if not os.access(path, os.R_OK):
        raise PermissionError(f"cannot read {path}: permission denied")
    return path


def cause(error: BaseException) -> str:
    """What went wrong, for people: the exception's type and text (libraries raise some without a text, or
    with a bare file name)."""
    text = str(error).strip()
    if isinstance(error, FileNotFoundError) and text and os.sep not in text.strip("'\""):
        return f"FileNotFoundError: a file it refers to is missing: {text}"
    return f"{type(error).__name__}: {text}" if text else f"{type(error).__name__} (without a message)"


def read_surface(path: pathlib.Path) -> Union[trimesh.Trimesh, trimesh.PointCloud]:
    """The triangles in `path` (every geometry of a scene transformed into place and merged), or its points
    (a PointCloud, with ``metadata["normals"]`` when the file gives normals)."""
    if path.suffix.lower() in POINT_CLOUD_SUFFIXES:
        points, normals = read_text_points(path)
        return trimesh.PointCloud(points, metadata={} if normals is None else {"normals": normals})
    try:
        loaded = _read_off(path) if path.suffix.lower() == ".off" else None
        if loaded is None:
            loaded = trimesh.load(path, process=False)
        if isinstance(loaded, trimesh.Scene):
            loaded = loaded.to_mesh() if loaded.geometry else trimesh.Trimesh()
    except Exception as error:
        raise ValueError(f"cannot read a mesh from {path}: {cause(error)}") from error
    if isinstance(loaded, trimesh.PointCloud) and len(loaded.vertices):
        normals = cloud_normals(loaded)
        return trimesh.PointCloud(np.asarray(loaded.vertices), metadata={} if normals is None else {"normals": normals})
    if not isinstance(loaded, trimesh.Trimesh) or len(loaded.faces) == 0:
        raise ValueError(f"{path} holds no triangles (an empty mesh)")
    if path.suffix.lower() in GLTF_SUFFIXES and _uses_draco(path) and importlib.util.find_spec("DracoPy") is None:
        raise ValueError(f"{path} is Draco-compressed ({DRACO_EXTENSION}), which trimesh decodes only with the "
                         "package DracoPy installed; without it the file reads as placeholder zeros")
    return loaded


def read_mesh(path: pathlib.Path) -> trimesh.Trimesh:
    """The triangles in `path`; ValueError when it holds none (a point cloud among them)."""
    loaded = read_surface(path)
    if not isinstance(loaded, trimesh.Trimesh):
        raise ValueError(f"{path} is a point cloud, not a mesh")
    return loaded


def cloud_normals(cloud: trimesh.PointCloud) -> Optional[np.ndarray]:
    """(N, 3) normals a point cloud carries: ``metadata["normals"]``, or a PLY file's nx ny nz."""
    normals = cloud.metadata.get("normals")
    if normals is None:
        vertex = cloud.metadata.get("_ply_raw", {}).get("vertex", {}).get("data", {})  # a dict, or a record array
        fields = getattr(getattr(vertex, "dtype", None), "names", None) or vertex.keys()
        if all(name in fields for name in ("nx", "ny", "nz")):
            normals = np.column_stack([np.asarray(vertex[name]).reshape(-1) for name in ("nx", "ny", "nz")])
    if normals is None:
        return None
    normals = np.asarray(normals, dtype=np.float64)
    return normals if normals.shape == (len(cloud.vertices), 3) else None


def _read_off(path: pathlib.Path) -> Optional[trimesh.Trimesh]:
    """A text OFF file by the package's own reader (fast, and right on polygons); None for binary OFF."""
    from .off_format import BinaryOff, read_off

    try:
        vertices, faces = read_off(path)
    except BinaryOff:
        return None
    return trimesh.Trimesh(vertices, faces, process=False)


def read_text_points(path: pathlib.Path) -> tuple[np.ndarray, Optional[np.ndarray]]:
    """Points (N, 3) and normals (N, 3), or None without them, from a text file of lines "x y z nx ny nz" or
    "x y z"."""
    try:
        table = np.loadtxt(path, dtype=np.float64, ndmin=2, comments="#")
    except Exception as error:
        raise ValueError(f"cannot read points from {path}: {cause(error)}") from error
    if table.shape[0] == 0:
        raise ValueError(f"{path} holds no points")
    if table.shape[1] == 3:
        return table, None
    if table.shape[1] != 6:
        raise ValueError(f"{path}: expected 3 or 6 columns per line (x y z, or x y z nx ny nz), found "
                         f"{table.shape[1]}")
    return table[:, :3], table[:, 3:]


def _uses_draco(path: pathlib.Path) -> bool:
    """Whether a glTF (.gltf JSON, or the JSON chunk of a .glb) declares Draco-compressed geometry."""
    try:
        data = path.read_bytes()
        if data[:4] == b"glTF":  # binary: 12-byte header, then the JSON chunk's length and type
            length = struct.unpack_from("<I", data, 12)[0]
            data = data[20:20 + length]
        document = json.loads(data.decode("utf-8"))
    except (OSError, ValueError, struct.error):
        return False
    return DRACO_EXTENSION in document.get("extensionsUsed", []) + document.get("extensionsRequired", [])
