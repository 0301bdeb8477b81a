#!/usr/bin/env python3
"""Gradients and vector-Jacobian products side by side with compute on the same queries, in one run.

For point clouds (points sampled on CGAL's meshes, area-weighted normals) and triangle meshes: compute; the
query gradient (gradient); forward plus the surface's VJP (compute then vjp); and the ratios to compute, which
the goal puts at most 3 for forward plus VJP. Triangles' VJP sums every query at every triangle (N times Q),
so its queries are fewer. Times are min to max over the repeats: the machine is shared.

    python bench/bench_gradients.py [--queries 200000] [--triangle-queries 5000] [--repeats 3]

Needs korvex_module, trimesh and tests/data/meshes.
"""
import argparse
import os
import pathlib
import time

os.environ.setdefault("OMP_WAIT_POLICY", "passive")

import numpy as np
import trimesh

import korvex_module

DATA = pathlib.Path(__file__).resolve().parents[1] / "tests" / "data" / "meshes"


def load(name):
    mesh = trimesh.load(DATA / f"{name}.off", process=False, force="mesh")
    vertices = np.asarray(mesh.vertices)
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    mesh.vertices = (vertices - 0.5 * (low + high)) / (high - low).max()
    return mesh


def cloud(mesh, n, rng):
    points, faces = trimesh.sample.sample_surface(mesh, n, seed=int(rng.integers(1 << 30)))
    normals = mesh.face_normals[faces] * (mesh.area / n)
    return points.astype(np.float32), normals.astype(np.float32)


def timed(run, repeats):
    seconds = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        seconds.append(time.perf_counter() - start)
    return min(seconds), max(seconds)


def row(label, engine, queries, repeats):
    grad_output = np.random.default_rng(0).normal(size=len(queries)).astype(np.float32)
    compute = timed(lambda: np.asarray(engine.compute(queries)), repeats)
    gradient = timed(lambda: np.asarray(engine.gradient(queries)), repeats)

    def forward_and_vjp():
        np.asarray(engine.compute(queries))
        engine.vjp(queries, grad_output)

    both = timed(forward_and_vjp, repeats)
    print(f"{label:34s} {len(queries):8d} {compute[0]:7.3f}-{compute[1]:<7.3f} {gradient[0]:7.3f}-{gradient[1]:<7.3f}"
          f" {both[0]:7.3f}-{both[1]:<7.3f} {gradient[0] / compute[1]:5.1f}-{gradient[1] / compute[0]:<5.1f}"
          f" {both[0] / compute[1]:6.1f}-{both[1] / compute[0]:<6.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--queries", type=int, default=200000)
    parser.add_argument("--triangle-queries", type=int, default=5000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(1)
    print(f"{'surface':34s} {'queries':>8s} {'compute s':>15s} {'gradient s':>15s} {'fwd+vjp s':>15s}"
          f" {'grad/comp':>11s} {'(fwd+vjp)/comp':>13s}")
    for name in ("bunny00", "elephant", "fandisk"):
        if not (DATA / f"{name}.off").exists():
            continue
        mesh = load(name)
        box = rng.uniform(-0.6, 0.6, (args.queries, 3)).astype(np.float32)
        for n in (20000, 200000):
            points, normals = cloud(mesh, n, rng)
            row(f"{name} cloud of {n}", korvex_module.KorvexEngine(points, normals), box, args.repeats)
        engine = korvex_module.KorvexEngine(np.asarray(mesh.vertices, np.float32), np.asarray(mesh.faces, np.uint32))
        row(f"{name} mesh of {len(mesh.faces)}", engine, box[:args.triangle_queries], args.repeats)


if __name__ == "__main__":
    main()
