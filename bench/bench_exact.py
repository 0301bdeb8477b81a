#!/usr/bin/env python3
"""Exact winding numbers (KorvexEngine.exact) side by side with libigl's FastWindingNumberBVH.

Same queries for both, in one run: 1e6 uniform in the box and 1e6 near the surface (0.1 % to 1 % of the
diagonal off a random surface point), on closed real meshes (subdivided for size) and open ones: bunny with
one hole, bunny with random faces removed (about 9, 99, 995, 2962 and 9972 boundary edges), elephant with
holes (patches of faces removed) and armadillo with 10 % of its faces flipped (a badly oriented soup). Then
the first exact call (the preparation) on stacked overlapping boxes, which must grow linearly. Meshes are
scaled to unit size. Prints throughput (queries/s, min to max over the repeats), the ratio exact / libigl, the
time of the first exact call (which prepares the grid surface, and in the CPU build a closed surface's empty
cells), and exactness: answers whose integer label differs from korvex's brute-force sum on a subsample where
that is settled (within 1e-3 of an integer), labels differing from libigl's over all queries where libigl is
within 0.05 of an integer, non-integral answers (closed meshes must have none), and libigl's largest error.
The machine is shared: give ranges, not single figures.

    python bench/bench_exact.py [--queries 1000000] [--repeats 3] [--check 5000] [--quick]

Needs korvex_module, libigl and trimesh (pip install libigl trimesh) and tests/data/meshes.
"""
import argparse
import os
import pathlib
import time

# Idle OpenMP threads (the build's Thrust steps) must not spin beside the CPU device's workers, which run the
# queries (as in bench_vs_libigl.py).
os.environ.setdefault("OMP_WAIT_POLICY", "passive")

import igl
import numpy as np
import trimesh

import korvex_module

DATA = pathlib.Path(__file__).resolve().parents[1] / "tests" / "data" / "meshes"


def load(name, subdivisions=0):
    mesh = trimesh.load(DATA / f"{name}.off", process=False, force="mesh")
    vertices, faces = np.asarray(mesh.vertices), np.asarray(mesh.faces)
    for _ in range(subdivisions):
        vertices, faces = trimesh.remesh.subdivide(vertices, faces)
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    vertices = (vertices - 0.5 * (low + high)) / (high - low).max()
    return vertices.astype(np.float32), faces.astype(np.uint32)


def open_up(vertices, faces, removed):
    """The mesh without the `removed` faces nearest to one vertex: a hole with a boundary."""
    centroids = vertices[faces].mean(axis=1)
    distance = np.linalg.norm(centroids - vertices[faces[0, 0]], axis=1)
    return vertices, faces[np.argsort(distance)[removed:]]


def without_random_faces(vertices, faces, removed, seed=4):
    """The mesh without `removed` faces chosen at random: about three boundary edges per face."""
    keep = np.ones(len(faces), bool)
    keep[np.random.default_rng(seed).choice(len(faces), removed, replace=False)] = False
    return vertices, faces[keep]


def with_patches_removed(vertices, faces, patches, size, seed=5):
    """The mesh without `patches` patches of `size` faces each (the faces nearest to random vertices)."""
    rng = np.random.default_rng(seed)
    centroids = vertices[faces].mean(axis=1)
    keep = np.ones(len(faces), bool)
    for v in rng.choice(len(vertices), patches, replace=False):
        keep[np.argsort(np.linalg.norm(centroids - vertices[v], axis=1))[:size]] = False
    return vertices, faces[keep]


def flipped(vertices, faces, fraction, seed=6):
    flip = np.random.default_rng(seed).random(len(faces)) < fraction
    faces = faces.copy()
    faces[flip] = faces[flip][:, ::-1]
    return vertices, faces


def stacked_boxes(count):
    """`count` unit boxes stacked with small offsets along the diagonal: 12 large overlapping triangles each."""
    corners = np.array([[x, y, z] for x in (0, 1) for y in (0, 1) for z in (0, 1)], np.float32)
    box = np.array([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
                    [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]], np.uint32)
    shifts = (np.arange(count, dtype=np.float32) * np.float32(1e-4))[:, None, None]
    return (corners[box][None, :, :, :] + shifts[..., None]).reshape(-1, 3, 3)


def first_calls(args):
    """Times of the first exact call on stacked boxes (the preparation), with its cost per triangle."""
    print("\n| stacked boxes | triangles | first exact call | per triangle |")
    print("|---|---|---|---|")
    counts = [1000, 4000] if args.quick else [1000, 4000, 16000]
    for count in counts:
        engine = korvex_module.KorvexEngine(stacked_boxes(count))
        start = time.perf_counter()
        engine.exact(np.zeros((1, 3), np.float32))
        seconds = time.perf_counter() - start
        print(f"| {count} | {12 * count} | {seconds * 1e3:.0f} ms | {seconds / (12 * count) * 1e6:.2f} us |", flush=True)


def uniform_queries(vertices, n, rng):
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    pad = 0.05 * (high - low)
    return rng.uniform(low - pad, high + pad, size=(n, 3)).astype(np.float32)


def near_queries(vertices, faces, n, rng):
    triangles = vertices[faces[rng.integers(0, len(faces), n)]].astype(np.float64)
    a, b = rng.random(n), rng.random(n)
    flip = a + b > 1
    a[flip], b[flip] = 1 - a[flip], 1 - b[flip]
    e1, e2 = triangles[:, 1] - triangles[:, 0], triangles[:, 2] - triangles[:, 0]
    points = triangles[:, 0] + a[:, None] * e1 + b[:, None] * e2
    normals = np.cross(e1, e2)
    normals /= np.maximum(np.linalg.norm(normals, axis=1, keepdims=True), 1e-30)
    diagonal = np.linalg.norm(vertices.max(axis=0) - vertices.min(axis=0))
    offsets = diagonal * rng.uniform(0.001, 0.01, n) * rng.choice([-1.0, 1.0], n)
    return (points + offsets[:, None] * normals).astype(np.float32)


def timed(run, repeats):
    seconds = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = run()
        seconds.append(time.perf_counter() - start)
    return result, min(seconds), max(seconds)


def rate(n, fastest, slowest):
    return f"{n / slowest / 1e6:.2f}-{n / fastest / 1e6:.2f}M"


def measure(name, vertices, faces, query_sets, args):
    engine = korvex_module.KorvexEngine(vertices, faces)
    start = time.perf_counter()
    engine.exact(np.zeros((1, 3), np.float32))  # prepares the grid surface (and a closed one's empty cells) once
    first_call = time.perf_counter() - start
    bvh = igl.FastWindingNumberBVH()
    bvh.init(vertices.astype(np.float64), faces.astype(np.int64))
    rows = []
    for label, queries in query_sets:
        exact, e_fast, e_slow = timed(lambda: np.asarray(engine.exact(queries)), args.repeats)
        queries64 = queries.astype(np.float64)
        approx, i_fast, i_slow = timed(lambda: bvh.winding_number(queries64), args.repeats)
        n = len(queries)
        check = slice(0, min(args.check, n))
        reference = np.asarray(engine.brute_force(queries[check])).astype(np.float64)
        settled = np.abs(reference - np.round(reference)) < 1e-3
        wrong_labels = int(np.count_nonzero(np.round(exact[check][settled]) != np.round(reference[settled])))
        fractional = int(np.count_nonzero(exact != np.round(exact)))
        # All queries: where libigl is clearly near an integer (its error is a few 1e-3), the labels must agree.
        clear = np.abs(approx - np.round(approx)) < 0.05
        disagreeing = int(np.count_nonzero(np.round(exact[clear]) != np.round(approx[clear])))
        rows.append(
            f"| {name} | {len(faces)} | {engine.boundary_edge_count} | {label} | {rate(n, i_fast, i_slow)} | "
            f"{rate(n, e_fast, e_slow)} | {i_fast / e_slow:.1f}-{i_slow / e_fast:.1f}x | "
            f"{wrong_labels} of {int(settled.sum())} | {disagreeing} of {int(clear.sum())} | {fractional} | "
            f"{np.max(np.abs(exact[check] - reference)):.1e} | {np.max(np.abs(approx - exact)):.1e} | "
            f"{first_call * 1e3:.1f} ms |")
        print(rows[-1], flush=True)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--queries", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--check", type=int, default=5000, help="queries compared with brute force")
    parser.add_argument("--quick", action="store_true", help="the smallest meshes only")
    args = parser.parse_args()
    rng = np.random.default_rng(1)
    meshes = [("armadillo", *load("armadillo")), ("bunny00", *load("bunny00"))]
    if not args.quick:
        meshes.append(("armadillo x16", *load("armadillo", subdivisions=2)))
    bunny = load("bunny00")
    meshes.append(("bunny00 with a hole", *open_up(*bunny, removed=400)))
    for removed in ([33, 332] if args.quick else [3, 33, 332, 990, 3330]):
        meshes.append((f"bunny00 without {removed} random faces", *without_random_faces(*bunny, removed)))
    if not args.quick:
        meshes.append(("elephant with holes", *with_patches_removed(*load("elephant"), patches=30, size=60)))
        meshes.append(("armadillo, 10 % of faces flipped", *flipped(*load("armadillo"), 0.1)))
    print("| mesh | triangles | boundary edges | queries | libigl FWN q/s | exact q/s | exact / libigl | "
          "labels off brute force (of settled) | labels off libigl (of clear) | non-integral | "
          "max |exact - brute force| | max |libigl - exact| | first exact call |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for name, vertices, faces in meshes:
        query_sets = [("uniform", uniform_queries(vertices, args.queries, rng)),
                      ("near", near_queries(vertices, faces, args.queries, rng))]
        measure(name, vertices, faces, query_sets, args)
    first_calls(args)


if __name__ == "__main__":
    main()
