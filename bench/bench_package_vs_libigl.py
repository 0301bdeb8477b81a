#!/usr/bin/env python3
"""The package's default `Surface.winding_number(q)` side by side with libigl's fast winding numbers
(`FastWindingNumberBVH` for triangles, the precomputed point octree for clouds; order 2, beta 2), on the same
queries and threads, in one run.

Surfaces (bench/package_surfaces.py): bunny closed (75k triangles; with --large also subdivided to 1.2M);
elephant with holes; bunny with about 1k and
10k boundary edges; armadillo as a soup with 10 % of its faces flipped (kept so, for both); armadillo sampled
with 100k points (areas estimated by the package, the same areas and normals for libigl). Query sets: uniform in
the box padded by 10 %, and near the surface (1 % of its size off it). Prints which method the package picked,
throughput (million queries/s, worst to best of --repeats interleaved rounds, after one untimed round that
prepares both), their ratio, and the mean error of each against a float64 sum on --check queries. For the
cloud that sum is of plain dipoles, which libigl evaluates; the package smooths each point's kernel within
2 epsilon (a quarter of the sample spacing), so near the surface most of its difference from that sum is the
smoothing, not error of the approximation.

    python3 bench/bench_package_vs_libigl.py [--queries 200000] [--repeats 3] [--check 2000] [--large]
"""

import argparse
import os
import pathlib
import sys
import time

THREADS = len(os.sched_getaffinity(0))
os.environ["IGL_NUM_THREADS"] = str(THREADS)
os.environ["OMP_NUM_THREADS"] = str(THREADS)
os.environ.setdefault("OMP_WAIT_POLICY", "passive")

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from installed import import_or_install  # noqa: E402
from package_surfaces import near_queries, table_surfaces, uniform_queries  # noqa: E402

igl = import_or_install("igl", "libigl")
import korvex  # noqa: E402

LIBIGL_BETA = 2.0
EXPANSION_ORDER = 2


class Contestants:
    """The package's surface and libigl's structure for one benchmark surface."""

    def __init__(self, surface):
        if surface.is_cloud:
            areas = korvex.estimate_point_areas(surface.points, 16, surface.normals)
            self.korvex = korvex.Surface.from_points(surface.points, surface.normals, areas=areas)
            indices, children, _, _ = igl.octree(surface.points)
            self.cloud = (surface.points, surface.normals, areas)
            self.octree = (indices, children,
                           *igl.fast_winding_number_precompute(*self.cloud, indices, children, EXPANSION_ORDER))
            self.reference_arrays = (surface.points, surface.normals * areas[:, None])
        else:
            self.korvex = korvex.Surface.from_mesh(surface.vertices, surface.faces, keep_orientation=True)
            self.bvh = igl.FastWindingNumberBVH()
            self.bvh.init(surface.vertices, surface.faces, EXPANSION_ORDER)
            self.reference_arrays = (surface.vertices[surface.faces],)

    def libigl(self, queries):
        if hasattr(self, "bvh"):
            return self.bvh.winding_number(queries, LIBIGL_BETA)
        return igl.fast_winding_number(*self.cloud, *self.octree, queries, LIBIGL_BETA)

    def package(self, queries):
        return self.korvex.winding_number(queries)

    def method(self, count):
        if self.korvex.kind == "points":
            return "approximation"
        return "exact" if self.korvex.uses_exact(count) else "approximation"


def float64_reference(arrays, queries):
    """Winding numbers in float64: solid angles of triangles, or dipoles of area-scaled normals."""
    values = []
    chunk = max(1, int(4e6 // len(arrays[0])))
    for start in range(0, len(queries), chunk):
        q = queries[start:start + chunk, None, :]
        if len(arrays) == 1:
            a, b, c = (arrays[0][None, :, k] - q for k in range(3))
            la, lb, lc = (np.linalg.norm(v, axis=-1) for v in (a, b, c))
            dot = lambda u, v: np.einsum("qni,qni->qn", u, v)  # noqa: E731
            det = dot(a, np.cross(b, c))
            denominator = la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la
            values.append(np.arctan2(det, denominator).sum(axis=1) / (2 * np.pi))
        else:
            d = arrays[0][None] - q
            r = np.linalg.norm(d, axis=-1)
            values.append((np.einsum("qni,qni->qn", d, arrays[1][None]) / (4 * np.pi * r ** 3)).sum(axis=1))
    return np.concatenate(values)


def interleaved(runs, repeats):
    seconds = {name: [] for name in runs}
    for name, run in runs.items():
        run()  # prepares: the package's exact method, libigl's caches
    for _ in range(repeats):
        for name, run in runs.items():
            start = time.perf_counter()
            run()
            seconds[name].append(time.perf_counter() - start)
    return {name: np.array(values) for name, values in seconds.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--queries", type=int, default=200_000, help="queries per set")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--check", type=int, default=2000, help="queries checked against float64")
    parser.add_argument("--large", action="store_true", help="also a closed mesh of 1.2M triangles")
    arguments = parser.parse_args()
    rng = np.random.default_rng(0)
    print(f"{THREADS} threads, {arguments.queries} queries per set")
    print(f"{'surface':<30}{'set':<9}{'package method':<15}{'package Mq/s':>14}{'libigl Mq/s':>13}"
          f"{'ratio':>12}{'err package':>13}{'err libigl':>12}")
    for surface in table_surfaces(arguments.large):
        contestants = Contestants(surface)
        for set_name, make in (("uniform", uniform_queries), ("near", near_queries)):
            queries = make(surface, arguments.queries, rng)
            q32, q64 = queries.astype(np.float32), queries.astype(np.float64)
            values = {}
            seconds = interleaved({"package": lambda: values.update(package=contestants.package(q32)),
                                   "libigl": lambda: values.update(libigl=contestants.libigl(q64))},
                                  arguments.repeats)
            rates = {name: len(queries) / 1e6 / values for name, values in seconds.items()}
            ratio = (rates["package"].min() / rates["libigl"].max(), rates["package"].max() / rates["libigl"].min())
            check = q64[:arguments.check]
            reference = float64_reference(contestants.reference_arrays, check)
            # The timed calls' own values: a call of fewer queries may be answered by the other method.
            error_package = np.abs(np.asarray(values["package"][:len(check)], np.float64) - reference)
            error_libigl = np.abs(np.asarray(values["libigl"][:len(check)], np.float64) - reference)
            print(f"{surface.name:<30}{set_name:<9}{contestants.method(len(queries)):<15}"
                  f"{rates['package'].min():>6.1f}-{rates['package'].max():<7.1f}"
                  f"{rates['libigl'].min():>5.1f}-{rates['libigl'].max():<7.1f}"
                  f"{ratio[0]:>5.2f}-{ratio[1]:<5.2f}x{error_package.mean():>12.1e}{error_libigl.mean():>12.1e}",
                  flush=True)


if __name__ == "__main__":
    main()
