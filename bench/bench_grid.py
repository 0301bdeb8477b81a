#!/usr/bin/env python3
"""A grid of winding numbers of a real mesh: korvex's `Surface.grid` beside libigl's `fast_winding_number` on
the same samples, each in a fresh process so that its time and peak resident memory are its own. Also the
cost of refined against unrefined occupancy, on the mesh and on the mesh opened at the top, for queries of
which half lie near the surface, and how often refinement changes the answer. Needs libigl from PyPI
(pip install libigl) for the comparison; without it the libigl line reports the missing module.

    python3 bench/bench_grid.py [--mesh tests/data/meshes/bunny00.off] [--resolution 256]
"""

import argparse
import json
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]


def resident(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith(field))


def restart_peak():
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # VmHWM starts again from the current resident size
    return resident("VmRSS")


def run_korvex(arguments):
    import korvex

    surface = korvex.load(arguments.mesh)
    before = restart_peak()
    start = time.perf_counter()
    grid = surface.grid(arguments.resolution, memory_budget=arguments.budget << 20, progress=False)
    seconds = time.perf_counter() - start
    peak = resident("VmHWM") - before
    np.save(arguments.values, grid.values)
    return {"seconds": seconds, "peak_bytes": peak, "bounds": grid.bounds.tolist()}


def run_libigl(arguments):
    import igl
    import trimesh

    import korvex

    mesh = trimesh.load(arguments.mesh, force="mesh", process=False)
    vertices, faces = np.asarray(mesh.vertices, np.float64), np.asarray(mesh.faces, np.int64)
    surface = korvex.Surface.from_mesh(vertices, faces)
    layout = korvex.grid.GridLayout.around(surface.bounds, 0.1, arguments.resolution, None)
    before = restart_peak()
    start = time.perf_counter()
    queries = layout.points().astype(np.float64)  # libigl takes float64 queries, all at once
    values = igl.fast_winding_number(vertices, faces, queries)
    seconds = time.perf_counter() - start
    peak = resident("VmHWM") - before
    np.save(arguments.values, values.reshape(layout.shape).astype(np.float32))
    return {"seconds": seconds, "peak_bytes": peak}


def run_occupancy(arguments):
    import trimesh

    import korvex

    closed = trimesh.load(arguments.mesh, force="mesh", process=False)
    # The same mesh opened: the faces in the top fifth of its height cut away. Its winding numbers take every
    # value between 0 and 1 near the hole, where refinement has work to do.
    top = closed.bounds[0, 2] + 0.8 * (closed.bounds[1, 2] - closed.bounds[0, 2])
    opened = trimesh.Trimesh(closed.vertices, closed.faces[closed.triangles_center[:, 2] < top], process=False)
    rng = np.random.default_rng(0)
    figures = {}
    for name, mesh in (("closed", closed), ("open", opened)):
        surface = korvex.Surface.from_trimesh(mesh)
        queries = occupancy_queries(mesh, arguments.occupancy_queries, rng)
        answers, seconds = {}, {}
        for refine in (False, True):
            start = time.perf_counter()
            answers[refine] = surface.occupancy(queries, refine=refine)
            seconds[refine] = time.perf_counter() - start
        approximate = surface.winding_number(queries, exact=False)
        margin = korvex.approximation_error.refinement_margin(korvex.approximation_error.DEFAULT_BETA_TRIANGLES)
        figures[name] = {"queries": len(queries), "unrefined_seconds": seconds[False],
                         "refined_seconds": seconds[True],
                         "refined": int(np.count_nonzero(np.abs(approximate - 0.5) <= margin)),
                         "changed": int(np.count_nonzero(answers[False] != answers[True]))}
    return figures


def occupancy_queries(mesh, count, rng):
    """Half uniform in the box grown by 10 %, half within about 1 % of the extent of the surface."""
    import trimesh

    low, high = mesh.bounds
    extent = float(np.max(high - low))
    near, _ = trimesh.sample.sample_surface(mesh, count - count // 2, seed=0)
    return np.vstack([rng.uniform(low - 0.1 * extent, high + 0.1 * extent, size=(count // 2, 3)),
                      near + rng.normal(0.0, 0.01 * extent, size=near.shape)]).astype(np.float32)


CONTENDERS = {"korvex": run_korvex, "libigl": run_libigl, "occupancy": run_occupancy}


def in_fresh_process(name, arguments, values):
    command = [sys.executable, __file__, "--contender", name, "--mesh", str(arguments.mesh),
               "--resolution", str(arguments.resolution), "--budget", str(arguments.budget),
               "--occupancy-queries", str(arguments.occupancy_queries), "--values", str(values)]
    run = subprocess.run(command, capture_output=True, text=True)
    if run.returncode != 0:
        return {"error": run.stderr.strip().splitlines()[-1] if run.stderr.strip() else f"exit {run.returncode}"}
    return json.loads(run.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mesh", type=pathlib.Path, default=ROOT / "tests" / "data" / "meshes" / "bunny00.off")
    parser.add_argument("--resolution", type=int, default=256)
    parser.add_argument("--budget", type=int, default=512, help="korvex's memory budget in MiB")
    parser.add_argument("--occupancy-queries", type=int, default=100000)
    parser.add_argument("--only", choices=["korvex", "libigl", "occupancy"], action="append",
                        help="run only these parts (repeatable); default all")
    parser.add_argument("--contender", choices=list(CONTENDERS), help=argparse.SUPPRESS)
    parser.add_argument("--values", type=pathlib.Path, help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.contender:
        print(json.dumps(CONTENDERS[arguments.contender](arguments)))
        return

    import trimesh

    triangles = len(trimesh.load(arguments.mesh, force="mesh", process=False).faces)
    n = arguments.resolution
    print(f"{arguments.mesh.name}: {triangles} triangles, grid {n}^3 = {n ** 3} samples "
          f"(the machine is shared: run it more than once and read ranges)")
    with tempfile.TemporaryDirectory() as scratch:
        results = {}
        for name in ("korvex", "libigl"):
            if arguments.only and name not in arguments.only:
                continue
            results[name] = in_fresh_process(name, arguments, pathlib.Path(scratch) / f"{name}.npy")
            figures = results[name]
            if "error" in figures:
                print(f"{name:<8} failed: {figures['error']}")
                continue
            print(f"{name:<8} {figures['seconds']:9.2f} s  {n ** 3 / figures['seconds'] / 1e3:9.1f} k samples/s  "
                  f"peak memory +{figures['peak_bytes'] / 2**20:8.1f} MiB")
        if all(name in results and "error" not in results[name] for name in ("korvex", "libigl")):
            ours = np.load(pathlib.Path(scratch) / "korvex.npy")
            theirs = np.load(pathlib.Path(scratch) / "libigl.npy")
            print(f"difference: largest {np.abs(ours - theirs).max():.2e}, inside/outside at 0.5 differs on "
                  f"{np.mean((ours > 0.5) != (theirs > 0.5)) * 100:.4f} % of samples")
    if arguments.only and "occupancy" not in arguments.only:
        return
    occupancy = in_fresh_process("occupancy", arguments, pathlib.Path("/dev/null"))
    if "error" in occupancy:
        print(f"occupancy failed: {occupancy['error']}")
        return
    for name, figures in occupancy.items():
        print(f"occupancy, {name} mesh, {figures['queries']} queries (half near the surface): unrefined "
              f"{figures['unrefined_seconds']:.2f} s, refined {figures['refined_seconds']:.2f} s "
              f"({figures['refined']} evaluated again exactly, {figures['changed']} answers changed)")


if __name__ == "__main__":
    main()
