#!/usr/bin/env python3
"""The PyTorch operator side by side with the engine it wraps and with a dense winding number in torch, in one run.

On a point cloud sampled on the bunny (area-weighted normals), forward plus backward (gradients with respect to
the queries, points and normals) of:
  - the engine itself: compute, gradient and vjp on NumPy arrays, one engine;
  - korvex.torch_op.winding_number building its engines from the tensors (one forward, two in backward);
  - the same with a PreparedSource (one engine, built outside the timing);
  - a dense float32 winding number in torch, differentiated by autograd (Q x N memory: keep Q small).
Times are min to max over the repeats: the machine is shared.

    python bench/bench_torch_op.py [--points 20000] [--queries 2000] [--repeats 3]

Needs korvex (with the [torch] extra), trimesh and tests/data/meshes.
"""
import argparse
import math
import os
import pathlib
import time

os.environ.setdefault("OMP_WAIT_POLICY", "passive")

import numpy as np
import torch
import trimesh

import korvex_module
from korvex.torch_op import PreparedSource, winding_number

MESH = pathlib.Path(__file__).resolve().parents[1] / "tests" / "data" / "meshes" / "bunny00.off"


def timed(run, repeats):
    seconds = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        seconds.append(time.perf_counter() - start)
    return min(seconds), max(seconds)


def dense(queries, points, normals):
    d = points[None] - queries[:, None]
    return ((d * normals[None]).sum(dim=2) / d.norm(dim=2) ** 3).sum(dim=1) / (4 * math.pi)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--points", type=int, default=20000)
    parser.add_argument("--queries", type=int, default=2000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    mesh = trimesh.load(MESH, process=False, force="mesh")
    vertices = np.asarray(mesh.vertices)
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    mesh.vertices = (vertices - 0.5 * (low + high)) / (high - low).max()
    points, faces = trimesh.sample.sample_surface(mesh, args.points, seed=1)
    normals = mesh.face_normals[faces] * (mesh.area / args.points)
    points, normals = points.astype(np.float32), normals.astype(np.float32)
    queries = np.random.default_rng(2).uniform(-0.6, 0.6, (args.queries, 3)).astype(np.float32)

    engine = korvex_module.KorvexEngine(points, normals)
    grad_output = np.ones(args.queries, np.float32)

    def engine_run():
        np.asarray(engine.compute(queries))
        np.asarray(engine.gradient(queries))
        engine.vjp(queries, grad_output)

    tensors = [torch.from_numpy(a) for a in (queries, points, normals)]

    def op_run():
        q, p, n = (t.clone().requires_grad_() for t in tensors)
        winding_number(q, p, n).sum().backward()

    prepared = PreparedSource(*(t.clone().requires_grad_() for t in tensors[1:]))

    def prepared_run():
        q = tensors[0].clone().requires_grad_()
        winding_number(q, source=prepared).sum().backward()

    def dense_run():
        q, p, n = (t.clone().requires_grad_() for t in tensors)
        dense(q, p, n).sum().backward()

    print(f"{args.points} points, {args.queries} queries, {torch.get_num_threads()} torch threads")
    print(f"{'forward + backward':44s} {'seconds':>15s}")
    for label, run in [("engine: compute, gradient, vjp", engine_run), ("operator, engines built per call", op_run),
                       ("operator, prepared source", prepared_run), ("dense float32 torch autograd", dense_run)]:
        low, high = timed(run, args.repeats)
        print(f"{label:44s} {low:7.3f}-{high:<7.3f}")


if __name__ == "__main__":
    main()
