#!/usr/bin/env python3
"""Meshes per minute of `korvex sample` over a directory of real meshes (the five test meshes, each also
rotated, scaled and moved, to make 20 by default), with 1 local worker, with one worker per core, and on a local
Ray cluster of as many CPUs. Each configuration runs the command as a user would (a new process, --overwrite),
in turn, on the same directory; its wall time includes starting the workers. The outputs of all
configurations are compared: they must be the same files bit for bit.

    python3 bench/bench_cli.py [--points 100000] [--meshes 20] [--workers 1 15] [--repeat 1]
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np
import trimesh

ROOT = pathlib.Path(__file__).resolve().parents[1]
MESHES = ("armadillo", "bunny00", "camel", "elephant", "fandisk")


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    cores = os.cpu_count() or 1
    parser.add_argument("--points", type=int, default=100_000)
    parser.add_argument("--meshes", type=int, default=20, help="meshes in the directory")
    parser.add_argument("--workers", type=int, nargs="+", default=[1, cores], help="local worker counts")
    parser.add_argument("--ray", type=int, default=cores, help="CPUs of the local Ray cluster (0: no Ray run)")
    parser.add_argument("--repeat", type=int, default=1, help="runs of each configuration")
    return parser.parse_args()


def transformed(mesh, k):
    """The k-th variant of a mesh: a rotation about a random axis, a scale from 0.1 to 10, a shift."""
    if k == 0:
        return mesh
    generator = np.random.default_rng(k)
    angle = generator.uniform(0.0, 2.0 * np.pi)
    matrix = trimesh.transformations.rotation_matrix(angle, generator.normal(size=3))
    matrix[:3, :3] *= 10.0 ** generator.uniform(-1.0, 1.0)
    matrix[:3, 3] = generator.uniform(-5.0, 5.0, 3)
    return mesh.copy().apply_transform(matrix)


def make_directory(root, count):
    sources = [trimesh.load(ROOT / "tests" / "data" / "meshes" / f"{name}.off", force="mesh") for name in MESHES]
    for index in range(count):
        name = MESHES[index % len(MESHES)]
        transformed(sources[index % len(MESHES)], index // len(MESHES)).export(root / f"{name}_{index:02d}.off")


def timed_run(meshes, out, points, extra):
    command = [sys.executable, "-m", "korvex", "sample", str(meshes), "--out", str(out), "--points", str(points),
               "--overwrite", "--no-progress"] + extra
    start = time.perf_counter()
    finished = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - start
    if finished.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed ({finished.returncode}):\n{finished.stderr[-2000:]}")
    return seconds


def output_bytes(out):
    return {p.relative_to(out).as_posix(): p.read_bytes() for p in sorted(out.rglob("points.npz"))}


def main():
    args = parse_arguments()
    os.environ.setdefault("OMP_WAIT_POLICY", "passive")
    configurations = [(f"{n} worker{'s' if n > 1 else ''}", ["--workers", str(n)]) for n in args.workers]
    if args.ray:
        configurations.append((f"Ray, local cluster of {args.ray} CPUs", ["--ray", "--workers", str(args.ray)]))
    with tempfile.TemporaryDirectory(prefix="korvex-bench-cli-") as temporary:
        temporary = pathlib.Path(temporary)
        (temporary / "meshes").mkdir()
        make_directory(temporary / "meshes", args.meshes)
        print(f"korvex sample: {args.meshes} real meshes, {args.points} points each, {os.cpu_count()} cores; "
              f"load average before: {os.getloadavg()[0]:.1f}")
        reference = None
        for label, extra in configurations:
            out = temporary / label.replace(" ", "_").replace(",", "")
            rates = [60.0 * args.meshes / timed_run(temporary / "meshes", out, args.points, extra)
                     for _ in range(args.repeat)]
            files = output_bytes(out)
            same = "reference" if reference is None else ("same files" if files == reference else "FILES DIFFER")
            reference = files if reference is None else reference
            print(f"{label:<32} {min(rates):7.1f} to {max(rates):7.1f} meshes per minute "
                  f"(load average {os.getloadavg()[0]:.1f}; {same})", flush=True)


if __name__ == "__main__":
    main()
