#!/usr/bin/env python3
"""Winding numbers right next to the surface: wrong inside/outside labels per 1e6 queries against libigl, and
the throughput of compute and brute_force there and in the box.

Queries come in pairs at 1e-7 to 1e-5 of the box diagonal on either side of random points of random faces (kept
at least 5 % of the face's barycentric range from its edges), rounded to float32 (pairs that rounding put on
one side, by the float64 signed distance, are dropped). Across one face the winding number steps by exactly 1,
also where other parts of a self-intersecting mesh enclose the pair: a pair whose values differ by less than
0.5 or more than 1.5 holds a wrong label. Counted per 1e6 queries for korvex's compute (default beta) over all
queries, its brute_force over a subsample, and libigl's FastWindingNumberBVH (beta 2, order 2).

Throughput (queries/s, min to max over the repeats) is the module's that runs this script: run it side by
side with another build's Python (the one without the change) and alternate, for before/after figures.

    python bench/bench_near_surface.py [--queries 1000000] [--brute-force 20000] [--repeats 3]
        [--meshes bunny00 camel armadillo] [--throughput-only]

Needs korvex_module, trimesh, libigl (pip install libigl; only for the labels) and tests/data/meshes.
"""
import argparse
import os
import pathlib
import time

os.environ.setdefault("OMP_WAIT_POLICY", "passive")  # idle OpenMP threads must not spin beside the workers

import numpy as np
import trimesh

import korvex_module

DATA = pathlib.Path(__file__).resolve().parents[1] / "tests" / "data" / "meshes"
DISTANCES = (1e-7, 4e-7, 1e-6, 1e-5)
EDGE_MARGIN = 0.05


def load(name):
    mesh = trimesh.load(DATA / f"{name}.off", process=False, force="mesh")
    return np.asarray(mesh.vertices, np.float32), np.asarray(mesh.faces, np.uint32)


def near_surface(vertices, faces, distance, pairs, rng):
    """Queries (2·pairs, 3) float32 at `distance` times the diagonal on either side of random points of random
    faces (inside ones at even rows, the outside one after each), without the pairs that rounding put on the
    plane or on one side."""
    triangles = vertices[faces].astype(np.float64)
    chosen = triangles[rng.integers(0, len(triangles), pairs)]
    s, t = rng.uniform(0, 1, (2, pairs))
    s, t = np.where(s + t > 1, 1 - s, s), np.where(s + t > 1, 1 - t, t)
    s, t = (EDGE_MARGIN + (1 - 3 * EDGE_MARGIN) * w for w in (s, t))  # every barycentric weight ≥ the margin
    e1, e2 = chosen[:, 1] - chosen[:, 0], chosen[:, 2] - chosen[:, 0]
    normal = np.cross(e1, e2)
    normal /= np.linalg.norm(normal, axis=1, keepdims=True)
    diagonal = np.linalg.norm(vertices.max(axis=0).astype(np.float64) - vertices.min(axis=0))
    on = chosen[:, 0] + s[:, None] * e1 + t[:, None] * e2
    offset = distance * diagonal * normal
    inside, outside = (on - offset).astype(np.float32), (on + offset).astype(np.float32)
    signed = lambda q: np.einsum("qk,qk->q", q.astype(np.float64) - chosen[:, 0], normal)
    kept = (signed(inside) < 0.0) & (signed(outside) > 0.0)
    return np.stack([inside[kept], outside[kept]], 1).reshape(-1, 3)


def wrong_per_million(values):
    """Pairs whose inside value does not exceed the outside one by 1 (to within 0.5): across one face the
    winding number steps by exactly 1, whatever else encloses the pair. Per 1e6 queries."""
    values = np.asarray(values, np.float64).reshape(-1, 2)
    return 1e6 * np.count_nonzero(np.abs(values[:, 0] - values[:, 1] - 1.0) > 0.5) / values.size


def labels(names, args, rng):
    import igl

    print(f"wrong labels per 1e6 queries (compute and libigl over {args.queries}, brute_force over "
          f"{args.brute_force}):")
    print(f"{'mesh':<10} {'distance':>9} {'compute':>9} {'brute':>9} {'libigl':>9}")
    for name in names:
        vertices, faces = load(name)
        engine = korvex_module.KorvexEngine(vertices, faces)
        bvh = igl.FastWindingNumberBVH()
        bvh.init(vertices.astype(np.float64), faces.astype(np.int64), 2)
        for distance in DISTANCES:
            queries = near_surface(vertices, faces, distance, args.queries // 2, rng)
            approximate = np.from_dlpack(engine.compute(queries))
            exact = np.from_dlpack(engine.brute_force(queries[: args.brute_force]))
            libigl = bvh.winding_number(queries.astype(np.float64), 2.0)
            print(f"{name:<10} {distance:>9.0e} {wrong_per_million(approximate):>9.1f} "
                  f"{wrong_per_million(exact):>9.1f} {wrong_per_million(libigl):>9.1f}")


def rate(run, count, repeats):
    rates = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        rates.append(count / (time.perf_counter() - start))
    return min(rates), max(rates)


def throughput(names, args, rng):
    print(f"throughput, queries/s (min-max over {args.repeats}), module {korvex_module.__file__}:")
    for name in names:
        vertices, faces = load(name)
        engine = korvex_module.KorvexEngine(vertices, faces)
        low, high = vertices.min(axis=0), vertices.max(axis=0)
        sets = {"box": rng.uniform(low, high, (args.queries, 3)).astype(np.float32),
                "near 1e-6": near_surface(vertices, faces, 1e-6, args.queries // 2, rng)}
        for set_name, queries in sets.items():
            few = queries[: args.brute_force]
            compute = rate(lambda: engine.compute(queries), len(queries), args.repeats)
            brute = rate(lambda: engine.brute_force(few), len(few), args.repeats)
            print(f"  {name:<10} {set_name:<10} compute {compute[0]:.3g}-{compute[1]:.3g}   "
                  f"brute_force {brute[0]:.3g}-{brute[1]:.3g}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--queries", type=int, default=1_000_000)
    parser.add_argument("--brute-force", type=int, default=20_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--meshes", nargs="+", default=["bunny00", "camel", "armadillo"])
    parser.add_argument("--throughput-only", action="store_true")
    args = parser.parse_args()
    rng = np.random.default_rng(1)
    if not args.throughput_only:
        labels(args.meshes, args, rng)
    throughput(args.meshes, args, rng)


if __name__ == "__main__":
    main()
