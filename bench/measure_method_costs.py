#!/usr/bin/env python3
"""The constants of the package's cost model (korvex/method_choice.py): what a query costs by the approximation
(`KorvexEngine.compute` at the default beta) and by the exact method (`KorvexEngine.exact`), and what the
exact method's preparation (the first call on an engine) costs per triangle.

Surfaces: the real test meshes closed, opened by removing random faces (so 10 to 10 000 boundary edges), and
as soups with some faces flipped and kept so, and unwelded (3 boundary edges per triangle). Queries: half uniform in the padded box, half near the surface, the mix that grids and
`korvex sample` ask. Times are the best of `--repeats` in one run, so that both methods see the same machine.
The fit, printed at the end as the lines of method_choice.py:
  approximation:  ns/query = APPROX_NS (the median: it depends on the shape more than on N)
  exact method:   ns/query = EXACT_NS + EXACT_NS_PER_BOUNDARY_EDGE * B
  preparation:    ns = EXACT_PREPARATION_NS + EXACT_PREPARATION_NS_PER_TRIANGLE * N   (once per engine)

    python3 bench/measure_method_costs.py [--queries 200000] [--repeats 3]
"""

import argparse
import os
import sys
import time

os.environ.setdefault("OMP_WAIT_POLICY", "passive")

import numpy as np

import korvex_module
from package_surfaces import flipped_soup, near_queries, unit_mesh, uniform_queries, without_random_faces, BenchSurface

MESHES = ["fandisk", "camel", "armadillo", "bunny00"]
REMOVED_FACES = [0, 4, 40, 400, 3300]


def surfaces():
    for name in MESHES:
        vertices, faces = unit_mesh(name)
        for removed in REMOVED_FACES:
            if removed < len(faces) // 8:
                yield BenchSurface(f"{name} -{removed}", *without_random_faces(vertices, faces, removed))
        yield BenchSurface(f"{name} soup 10% flipped", *flipped_soup(vertices, faces, 0.1))
        if len(faces) < 40_000:
            yield BenchSurface(f"{name} soup unwelded", *unwelded_soup(vertices, faces))


def unwelded_soup(vertices, faces):
    """Every triangle on its own, its corners moved by 1e-6 so that none weld: 3 boundary edges per triangle."""
    corners, soup_faces = flipped_soup(vertices, faces, 0.0)
    return corners + np.random.default_rng(0).normal(0.0, 1e-6, corners.shape), soup_faces


def best_ns_per_query(call, queries, repeats):
    best = np.inf
    for _ in range(repeats):
        start = time.perf_counter()
        np.from_dlpack(call(queries))
        best = min(best, time.perf_counter() - start)
    return 1e9 * best / len(queries)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--queries", type=int, default=200_000)
    parser.add_argument("--repeats", type=int, default=3)
    arguments = parser.parse_args()
    rng = np.random.default_rng(0)
    rows = []
    print(f"{'surface':<28}{'N':>8}{'B':>7}{'approx ns':>11}{'exact ns':>10}{'prep ns/N':>11}")
    for surface in surfaces():
        half = arguments.queries // 2
        queries = np.vstack([uniform_queries(surface, half, rng), near_queries(surface, half, rng)]).astype(np.float32)
        vertices, faces = surface.vertices.astype(np.float32), surface.faces.astype(np.uint32)
        engine = korvex_module.KorvexEngine(vertices, faces)
        start = time.perf_counter()
        engine.exact(queries[:1])
        preparation = 1e9 * (time.perf_counter() - start) / len(faces)
        boundary = engine.boundary_edge_count
        approx = best_ns_per_query(engine.compute, queries, arguments.repeats)
        exact = best_ns_per_query(engine.exact, queries, arguments.repeats)
        rows.append((len(faces), boundary, approx, exact, preparation))
        print(f"{surface.name:<28}{len(faces):>8}{boundary:>7}{approx:>11.0f}{exact:>10.0f}{preparation:>11.0f}",
              flush=True)
    triangles, edges, approx, exact, preparation = map(np.array, zip(*rows))
    e1, e0 = np.polyfit(edges, exact, 1, w=1.0 / exact)  # relative errors: closed meshes weigh as much as soups
    print("\n# method_choice.py")
    print(f"APPROX_NS = {np.median(approx):.0f}")
    print(f"EXACT_NS = {max(e0, 1.0):.0f}\nEXACT_NS_PER_BOUNDARY_EDGE = {e1:.3f}")
    p1, p0 = np.polyfit(triangles, preparation * triangles, 1)
    print(f"EXACT_PREPARATION_NS = {max(p0, 0.0):.3g}\nEXACT_PREPARATION_NS_PER_TRIANGLE = {p1:.0f}")


if __name__ == "__main__":
    sys.exit(main())
