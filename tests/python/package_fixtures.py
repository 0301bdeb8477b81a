"""Surfaces and queries shared by the tests of the korvex package."""

import numpy as np
import trimesh

from conftest import DATA_DIR


def open_box():
    """A unit box about the origin without its top (+z) face: an open mesh (10 triangles)."""
    box = trimesh.creation.box((1.0, 1.0, 1.0))
    keep = box.face_normals[:, 2] < 0.5
    return trimesh.Trimesh(box.vertices, box.faces[keep], process=False)


def mesh_path(name):
    return DATA_DIR / "meshes" / f"{name}.off"


def queries_around(mesh, count=1500, seed=0):
    """float64 queries: half uniform in the mesh's box grown by 10 %, half scattered within 2 % of its
    extent around points of its surface, where approximate values come closest to the threshold."""
    rng = np.random.default_rng(seed)
    low, high = mesh.bounds
    pad = 0.1 * (high - low).max()
    uniform = rng.uniform(low - pad, high + pad, size=(count // 2, 3))
    surface, _ = trimesh.sample.sample_surface(mesh, count - count // 2, seed=seed)
    near = surface + rng.normal(0.0, 0.02 * (high - low).max(), size=surface.shape)
    return np.vstack([uniform, near])
