"""The surfaces the package's benchmarks measure on: closed and open meshes, a soup with flipped faces and a
point cloud, made from the real test meshes (tests/data/meshes, `bash scripts/fetch_test_data.sh`), each
scaled to unit size about the origin, and the two query sets (uniform in the padded box, near the surface).
"""

from __future__ import annotations

import dataclasses
import pathlib
from typing import Optional

import numpy as np
import trimesh

DATA = pathlib.Path(__file__).resolve().parents[1] / "tests" / "data" / "meshes"


@dataclasses.dataclass
class BenchSurface:
    """Triangles (`vertices` (M, 3) float64, `faces` (N, 3) int64), or a point cloud (`points`, unit `normals`)
    together with the mesh it was sampled from (`vertices`, `faces`: its near queries come from that mesh)."""

    name: str
    vertices: np.ndarray
    faces: np.ndarray
    points: Optional[np.ndarray] = None
    normals: Optional[np.ndarray] = None

    @property
    def is_cloud(self) -> bool:
        return self.points is not None


def unit_mesh(name: str) -> tuple[np.ndarray, np.ndarray]:
    mesh = trimesh.load(DATA / f"{name}.off", process=False, force="mesh")
    vertices = np.asarray(mesh.vertices, np.float64)
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    return (vertices - 0.5 * (low + high)) / (high - low).max(), np.asarray(mesh.faces, np.int64)


def subdivided(vertices, faces, times):
    for _ in range(times):
        vertices, faces = trimesh.remesh.subdivide(vertices, faces)
    return vertices, faces


def without_random_faces(vertices, faces, removed, seed=0):
    """The mesh less `removed` faces drawn at random: holes of one face each, about 3 boundary edges apiece."""
    keep = np.ones(len(faces), bool)
    keep[np.random.default_rng(seed).choice(len(faces), removed, replace=False)] = False
    return vertices, faces[keep]


def flipped_soup(vertices, faces, fraction, seed=0):
    """Unwelded triangles with `fraction` of them reversed (a soup of mixed orientation)."""
    triangles = vertices[faces].copy()
    flip = np.random.default_rng(seed).random(len(faces)) < fraction
    triangles[flip] = triangles[flip][:, ::-1]
    return triangles.reshape(-1, 3), np.arange(3 * len(faces)).reshape(-1, 3)


def sampled_cloud(name, count, seed=0):
    """`count` points drawn uniformly on the mesh, with its faces' normals."""
    vertices, faces = unit_mesh(name)
    mesh = trimesh.Trimesh(vertices, faces, process=False)
    points, face_index = trimesh.sample.sample_surface(mesh, count, seed=seed)
    return BenchSurface(f"{name}, {count // 1000}k points", vertices, faces, np.asarray(points, np.float64),
                        np.asarray(mesh.face_normals[face_index], np.float64))


def table_surfaces(large: bool = False) -> list[BenchSurface]:
    """The table: bunny closed; elephant and bunny with holes; armadillo as a soup with 10 % of its faces flipped;
    armadillo sampled with 100k points; with `large`, bunny subdivided twice (1.2M triangles) too."""
    bunny = unit_mesh("bunny00")
    elephant = unit_mesh("elephant")
    armadillo = unit_mesh("armadillo")
    extra = [BenchSurface("bunny subdivided, closed", *subdivided(*bunny, 2))] if large else []
    return extra + [
        BenchSurface("bunny, closed", *bunny),
        BenchSurface("elephant with holes", *without_random_faces(*elephant, 460)),
        BenchSurface("bunny with holes (~1k edges)", *without_random_faces(*bunny, 335)),
        BenchSurface("bunny with holes (~10k edges)", *without_random_faces(*bunny, 3300)),
        BenchSurface("armadillo soup, 10% flipped", *flipped_soup(*armadillo, 0.1)),
        sampled_cloud("armadillo", 100_000),
    ]


def uniform_queries(surface: BenchSurface, count: int, rng: np.random.Generator) -> np.ndarray:
    low, high = surface.vertices.min(axis=0), surface.vertices.max(axis=0)
    pad = 0.1 * (high - low).max()
    return rng.uniform(low - pad, high + pad, size=(count, 3))


def near_queries(surface: BenchSurface, count: int, rng: np.random.Generator) -> np.ndarray:
    """Points of the (sampled) mesh moved by a normal-distributed offset of 1 % of its size."""
    mesh = trimesh.Trimesh(surface.vertices, surface.faces, process=False)
    points, _ = trimesh.sample.sample_surface(mesh, count, seed=int(rng.integers(1 << 31)))
    return points + rng.normal(0.0, 0.01, size=points.shape)
