"""Occupancy samples of one mesh in the layout that neural implicit models train on (`points.npz`).

The mesh is normalized into the unit cube about the origin (centre of its bounding box `loc`, largest extent
`scale`: normalized = (original - loc) / scale). Points are drawn uniformly in the cube padded by `padding`
(side 1 + padding) and near the surface (surface samples plus Gaussian noise of standard deviation `sigma`),
and their occupancy comes from winding numbers, which stay right on open and self-intersecting meshes where
ray parity fails. Every random draw comes from a generator seeded by the mesh's name and the run's seed, so a
mesh gives the same file bit for bit wherever and in whichever order it is processed.

Arrays of the file: `points` (Q, 3) float32 (float16 when asked), `occupancies` (ceil(Q / 8),) uint8 from
`np.packbits`, `loc` (3,) float64, `scale` () float64, and `winding_numbers` (Q,) float32 when asked.

Beside it, when asked: `sdf.npz`, the same points with their signed distances in the DeepSDF layout (`pos` and
`neg`, rows (x, y, z, sdf) float32 in the normalized frame, sdf >= 0 outside and < 0 inside, the sign from the
winding number against 0.5 (its magnitude with `absolute`)); and `pointcloud.npz`, points on the surface with
outward unit normals in the Occupancy Networks layout (`points`, `normals` (P, 3) float32, `loc`, `scale`), drawn
from a generator of their own, so that `points.npz` is the same with or without them.
"""

from __future__ import annotations

import dataclasses
import hashlib
import pathlib
from typing import Callable, Optional

import numpy as np

from .atomic import atomic_file

QUERY_CHUNK = 1 << 16  # queries per call into the engine, so that progress can be shown between calls


@dataclasses.dataclass(frozen=True)
class SamplingOptions:
    points: int = 100_000
    uniform_ratio: float = 0.5
    sigma: float = 0.01
    padding: float = 0.1
    threshold: float = 0.5
    absolute: bool = False
    winding_numbers: bool = False
    float16: bool = False
    seed: int = 0
    keep_orientation: bool = False
    sdf: bool = False
    pointcloud: bool = False

    def file_names(self) -> list[str]:
        """The files written per mesh; points.npz last, as it marks the mesh as done."""
        return [name for name, wanted in (("sdf.npz", self.sdf), ("pointcloud.npz", self.pointcloud)) if wanted] \
            + ["points.npz"]


def load_mesh(path: pathlib.Path):
    """The triangles of a mesh file (any format trimesh reads, scenes merged into one mesh), or the points of a
    point cloud (a trimesh.PointCloud, its normals in ``metadata["normals"]`` when the file has them); raises
    FileNotFoundError or ValueError naming the file when it is missing, unreadable, or holds neither triangles
    nor points."""
    from . import loading

    return loading.read_surface(loading.checked_path(path))


def normalization(mesh) -> tuple[np.ndarray, float]:
    """loc (3,) and scale of the mesh: the centre of its bounding box and its largest extent."""
    if not np.all(np.isfinite(mesh.vertices)):
        raise ValueError("the mesh has vertices that are not finite numbers")
    low, high = np.asarray(mesh.bounds, np.float64)
    scale = float(np.max(high - low))
    if not scale > 0.0:
        raise ValueError("the mesh has no extent: all its vertices are one point")
    return 0.5 * (low + high), scale


def mesh_generator(name: str, seed: int) -> np.random.Generator:
    """The random generator of one mesh: the same for the same name and seed in every process and on every host."""
    # A name from a file name that is not UTF-8 keeps its bytes (surrogate escapes); other names are UTF-8.
    digest = hashlib.sha256(name.encode("utf-8", "surrogateescape")).digest()
    return np.random.default_rng(np.random.SeedSequence([seed, int.from_bytes(digest[:16], "little")]))


def surface_samples(vertices: np.ndarray, faces: np.ndarray, count: int,
                    generator: np.random.Generator) -> np.ndarray:
    """(count, 3) points uniform on the surface of (V, 3) `vertices` and (N, 3) `faces`: a triangle drawn by its
    area, then a point uniform in it."""
    return _surface_draws(vertices, faces, count, generator)[0]


def _surface_draws(vertices: np.ndarray, faces: np.ndarray, count: int,
                   generator: np.random.Generator) -> tuple[np.ndarray, np.ndarray]:
    """surface_samples' points and the face each lies on."""
    origin = vertices[faces[:, 0]]
    first, second = vertices[faces[:, 1]] - origin, vertices[faces[:, 2]] - origin
    cumulative = np.cumsum(np.linalg.norm(np.cross(first, second), axis=1))  # twice the areas, summed
    if not cumulative[-1] > 0.0:
        raise ValueError("the mesh has no area: all its triangles are degenerate")
    picked = np.minimum(np.searchsorted(cumulative, generator.random(count) * cumulative[-1], side="right"),
                        len(faces) - 1)
    u, v = generator.random((2, count))
    folded = u + v > 1.0  # the half of the unit square outside the triangle, folded back into it
    u[folded], v[folded] = 1.0 - u[folded], 1.0 - v[folded]
    return origin[picked] + u[:, None] * first[picked] + v[:, None] * second[picked], picked


# Step along a normal, in units of the normalized mesh, at which the winding number tells outside from inside.
NORMAL_PROBE = 1e-3


def oriented_surface_samples(surface, vertices: np.ndarray, faces: Optional[np.ndarray], normals: Optional[np.ndarray],
                             count: int, generator: np.random.Generator) -> dict[str, np.ndarray]:
    """`pointcloud.npz`'s points and outward unit normals: a cloud's own points and normals, or points drawn on
    the faces, each face's normal turned to where the winding number falls (outward whatever the file's
    orientation)."""
    if faces is None:
        picked = generator.integers(len(vertices), size=count)
        points, unit = vertices[picked], normals[picked]  # type: ignore[index]
    else:
        points, picked = _surface_draws(vertices, faces, count, generator)
        corners = vertices[faces[picked]]
        unit = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
        ahead = np.asarray(surface.winding_number((points + NORMAL_PROBE * _unit(unit)).astype(np.float32)))
        behind = np.asarray(surface.winding_number((points - NORMAL_PROBE * _unit(unit)).astype(np.float32)))
        unit = np.where((ahead > behind)[:, None], -unit, unit)
    return {"points": points.astype(np.float32), "normals": _unit(unit).astype(np.float32)}


def _unit(vectors: np.ndarray) -> np.ndarray:
    lengths = np.linalg.norm(vectors, axis=1, keepdims=True)
    return vectors / np.where(lengths > 0.0, lengths, 1.0)


def sample_points(vertices: np.ndarray, faces: Optional[np.ndarray], options: SamplingOptions,
                  generator: np.random.Generator) -> np.ndarray:
    """(Q, 3) points in the normalized frame of (V, 3) `vertices` and (N, 3) `faces` (None for a point cloud):
    uniform ones first, then near-surface ones."""
    uniform_count = int(round(options.points * options.uniform_ratio))
    surface_count = options.points - uniform_count
    uniform = (1.0 + options.padding) * (generator.random((uniform_count, 3)) - 0.5)
    parts = [uniform]
    if surface_count:
        if faces is None:  # a point cloud: its own points
            on_surface = vertices[generator.integers(len(vertices), size=surface_count)]
        else:
            on_surface = surface_samples(vertices, faces, surface_count, generator)
        parts.append(on_surface + options.sigma * generator.standard_normal((surface_count, 3)))
    return np.concatenate(parts).astype(np.float16 if options.float16 else np.float32)


def evaluate_in_chunks(evaluate: Callable[[np.ndarray], np.ndarray], queries: np.ndarray,
                       advance: Optional[Callable[[int], None]] = None) -> np.ndarray:
    """evaluate(queries) done QUERY_CHUNK queries at a time, calling advance(count) after each chunk."""
    results = []
    for start in range(0, len(queries), QUERY_CHUNK):
        chunk = queries[start:start + QUERY_CHUNK]
        results.append(np.asarray(evaluate(chunk)))
        if advance is not None:
            advance(len(chunk))
    return np.concatenate(results) if results else np.zeros(0)


def query_passes(options: SamplingOptions) -> int:
    """How many times sample_mesh evaluates the queries (for a progress bar's total)."""
    return 1 + int(options.winding_numbers) + int(options.sdf)


def sample_mesh(mesh, name: str, options: SamplingOptions,
                advance: Optional[Callable[[int], None]] = None):
    """The arrays of each file of one mesh or point cloud (see the module's description), by file name, and how
    the mesh was oriented (a korvex.orientation.OrientationReport; None for points)."""
    import korvex

    from . import loading

    loc, scale = normalization(mesh)
    vertices = (np.asarray(mesh.vertices, np.float64) - loc) / scale
    faces = np.asarray(mesh.faces) if hasattr(mesh, "faces") else None  # None for a point cloud
    # The surface first: it names the cause when the mesh cannot be sampled (no area, say).
    if faces is None:
        surface = korvex.Surface.from_points(vertices, loading.cloud_normals(mesh))
    else:
        surface = korvex.Surface.from_mesh(vertices, faces, keep_orientation=options.keep_orientation)
    points = sample_points(vertices, faces, options, mesh_generator(name, options.seed))
    queries = points.astype(np.float32)  # exactly the stored points, also when they are stored in float16
    arrays = {"points": points, "loc": loc, "scale": np.float64(scale)}
    if options.winding_numbers:
        exact = surface.uses_exact(len(queries))  # one method for all chunks
        winding = evaluate_in_chunks(lambda chunk: surface.winding_number(chunk, exact=exact), queries,
                                     advance).astype(np.float32)
        arrays["winding_numbers"] = winding
    occupied = evaluate_in_chunks(
        lambda chunk: surface.occupancy(chunk, threshold=options.threshold, absolute=options.absolute),
        queries, advance)
    arrays["occupancies"] = np.packbits(occupied.astype(bool))
    files = {"points.npz": arrays}
    if options.sdf:
        distances = evaluate_in_chunks(lambda chunk: surface.signed_distance(chunk, absolute=options.absolute),
                                       queries, advance).astype(np.float32)
        rows = np.concatenate([queries, distances[:, None]], axis=1)
        files["sdf.npz"] = {"pos": rows[distances >= 0.0], "neg": rows[distances < 0.0]}
    if options.pointcloud:
        normals = loading.cloud_normals(mesh) if faces is None else None
        cloud = oriented_surface_samples(surface, vertices, faces, normals, options.points,
                                         mesh_generator(name + "/pointcloud", options.seed))
        files["pointcloud.npz"] = {**cloud, "loc": loc, "scale": np.float64(scale)}
    return files, surface.orientation


def write_points_file(path: pathlib.Path, arrays: dict[str, np.ndarray]) -> None:
    """Writes the arrays as an uncompressed .npz, atomically."""
    with atomic_file(path) as file:
        np.savez(file, **arrays)


def read_points_file(path: pathlib.Path) -> dict[str, np.ndarray]:
    """The arrays of a `points.npz`, with `occupancies` unpacked to a bool array of one value per point."""
    with np.load(path) as data:
        arrays = {key: data[key] for key in data.files}
    arrays["occupancies"] = np.unpackbits(arrays["occupancies"])[:len(arrays["points"])].astype(bool)
    return arrays
