"""Generalized winding numbers of meshes, triangle soups and point clouds, over the `korvex_module` engine:
surfaces from files, trimesh meshes or arrays (clouds without normals oriented by the winding number); winding
numbers and inside/outside answers at query points; grids in bounded memory with pictures and iso-surfaces;
watertight meshes reconstructed from point clouds.

>>> import korvex
>>> surface = korvex.load("bunny.off")
>>> grid = surface.grid(128)
>>> grid.save_slice("slice.png")
>>> grid.save_isosurface("bunny_field.ply")
"""

import os

# The one change of the environment: the CPU build's Thrust steps (of the build, and of the exact surface
# prepared at the first exact query or boundary edge count) run on OpenMP threads beside the CPU device's
# workers, which run the kernels and the queries and block when idle; spinning idle OpenMP threads take the
# cores from them (a 300k-triangle build takes about 6x as long, a first exact call 3x). The OpenMP runtime
# reads the policy once, when it is loaded with the module and before any of the module's code runs, so the
# module cannot choose it itself: it is set before the first import of korvex_module; a value the caller set
# is kept. README.md, "The `korvex` package", says so to users.
os.environ.setdefault("OMP_WAIT_POLICY", "passive")

# The package's members are imported when first used, so that the command and its worker processes load trimesh,
# SciPy and the module only when they need them.
_MEMBERS = {"Grid": ("grid", "Grid"), "Surface": ("surface", "Surface"), "load": ("surface", "Surface.from_file"),
            "estimate_point_areas": ("point_areas", "estimate_point_areas"),
            "orient_points": ("cloud_orientation", "orient_points"), "reconstruct": ("reconstruction", "reconstruct")}

__all__ = ["Grid", "Surface", "estimate_point_areas", "load", "orient_points", "reconstruct"]


def __getattr__(name: str):
    if name not in _MEMBERS:
        raise AttributeError(f"module 'korvex' has no attribute {name!r}")
    import importlib

    module, path = _MEMBERS[name]
    value = importlib.import_module(f".{module}", __name__)
    for part in path.split("."):
        value = getattr(value, part)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
