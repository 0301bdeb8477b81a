"""Stand-in for the korvex package while it is being written on its own branch: the few members of its agreed
API that the command-line tool calls, over korvex_module. Replaced by the package itself on merge."""

from __future__ import annotations

import pathlib

import numpy as np

import korvex_module

__all__ = ["Surface", "Grid", "load"]


class Grid:
    def __init__(self, values, origin, spacing):
        self.values = values
        self.origin = np.asarray(origin, np.float64)
        self.spacing = np.asarray(spacing, np.float64)

    @property
    def bounds(self):
        return np.stack([self.origin, self.origin + self.spacing * (np.array(self.values.shape) - 1)])

    def save_slice(self, path, axis=2, index=None):
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        index = self.values.shape[axis] // 2 if index is None else index
        field = np.take(self.values, index, axis=axis)
        figure, axes = plt.subplots()
        axes.imshow(field.T, origin="lower")
        figure.savefig(path)
        plt.close(figure)

    def isosurface(self, level=0.5):
        import skimage.measure
        import trimesh

        vertices, faces, _, _ = skimage.measure.marching_cubes(np.asarray(self.values), level)
        return trimesh.Trimesh(vertices * self.spacing + self.origin, faces[:, ::-1])

    def save_isosurface(self, path, level=0.5):
        self.isosurface(level).export(path)


class Surface:
    def __init__(self, vertices, faces):
        self._vertices = np.ascontiguousarray(vertices, np.float32)
        self._faces = np.ascontiguousarray(faces, np.uint32)
        self._engine = korvex_module.KorvexEngine(self._vertices, self._faces)
        self.kind = "mesh"

    @classmethod
    def from_trimesh(cls, mesh):
        return cls(mesh.vertices, mesh.faces)

    @classmethod
    def from_file(cls, path):
        import trimesh

        if not pathlib.Path(path).is_file():
            raise FileNotFoundError(path)
        return cls.from_trimesh(trimesh.load(path, force="mesh"))

    @property
    def triangle_count(self):
        return len(self._faces)

    @property
    def bounds(self):
        return np.stack([self._vertices.min(axis=0), self._vertices.max(axis=0)]).astype(np.float64)

    def tree_statistics(self):
        dump = self._engine.dump()
        return {"nodes": dump.count("label="), "dump_bytes": len(dump)}

    def winding_number(self, queries, beta=None, exact=False):
        queries = np.ascontiguousarray(queries, np.float32)
        if exact:
            return np.asarray(self._engine.brute_force(queries))
        return np.asarray(self._engine.compute(queries, -1.0 if beta is None else beta))

    def occupancy(self, queries, threshold=0.5, absolute=False, refine=True):
        queries = np.ascontiguousarray(queries, np.float32)
        values = self.winding_number(queries)
        if refine:
            near = np.flatnonzero(np.abs(np.abs(values) - threshold) < 0.05)
            values[near] = self.winding_number(queries[near], exact=True)
        return (np.abs(values) if absolute else values) > threshold

    def grid(self, resolution, bounds=None, padding=0.1, spacing=None, memory_budget=None, out=None,
             progress=True, beta=None, exact=False):
        low, high = self.bounds if bounds is None else np.asarray(bounds, np.float64)
        pad = padding * (high - low)
        low, high = low - pad, high + pad
        axes = [np.linspace(low[k], high[k], resolution) for k in range(3)]
        points = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, 3)
        values = self.winding_number(points, beta=beta, exact=exact).reshape((resolution,) * 3)
        if out is not None:
            stored = np.lib.format.open_memmap(out, mode="w+", dtype=np.float32, shape=values.shape)
            stored[...] = values
            stored.flush()
            values = stored
        return Grid(values, low, (high - low) / (resolution - 1))


load = Surface.from_file
