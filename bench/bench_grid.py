#!/usr/bin/env python3
"""A grid of winding numbers of a real mesh: korvex's `Surface.grid` beside libigl's `fast_winding_number` on
the same samples, each in a fresh process so that its time and peak resident memory are its own. Also the
cost of refined against unrefined occupancy on the grid's samples, and how often refinement changes the
answer. Needs libigl from PyPI (pip install libigl) for the comparison; without it only korvex runs.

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
    import korvex

    surface = korvex.load(arguments.mesh)
    layout = korvex.grid.GridLayout.around(surface.bounds, 0.1, arguments.occupancy_resolution, None)
    queries = layout.points()
    figures = {"queries": len(queries)}
    for refine in (False, True):
        start = time.perf_counter()
        answers = surface.occupancy(queries, refine=refine)
        figures[f"seconds_refine_{refine}"] = time.perf_counter() - start
        figures[f"inside_refine_{refine}"] = answers
    approximate = surface.winding_number(queries)
    margin = korvex.approximation_error.refinement_margin(2.3)
    figures["refined_fraction"] = float(np.mean(np.abs(approximate - 0.5) <= margin))
    figures["changed_by_refinement"] = int(np.count_nonzero(figures.pop("inside_refine_False")
                                                            != figures.pop("inside_refine_True")))
    return figures


CONTENDERS = {"korvex": run_korvex, "libigl": run_libigl, "occupancy": run_occupancy}


def in_fresh_process(name, arguments, values):
    command = [sys.executable, __file__, "--contender", name, "--mesh", str(arguments.mesh),
               "--resolution", str(arguments.resolution), "--budget", str(arguments.budget),
               "--occupancy-resolution", str(arguments.occupancy_resolution), "--values", str(values)]
    run = subprocess.run(command, capture_output=True, text=True)
    if run.returncode != 0:
        return {"error": run.stderr.strip().splitlines()[-1] if run.stderr.strip() else f"exit {run.returncode}"}
    return json.loads(run.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mesh", type=pathlib.Path, default=ROOT / "tests" / "data" / "meshes" / "bunny00.off")
    parser.add_argument("--resolution", type=int, default=256)
    parser.add_argument("--budget", type=int, default=512, help="korvex's memory budget in MiB")
    parser.add_argument("--occupancy-resolution", type=int, default=64)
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
            results[name] = in_fresh_process(name, arguments, pathlib.Path(scratch) / f"{name}.npy")
            figures = results[name]
            if "error" in figures:
                print(f"{name:<8} failed: {figures['error']}")
                continue
            print(f"{name:<8} {figures['seconds']:9.2f} s  {n ** 3 / figures['seconds'] / 1e6:7.2f} M samples/s  "
                  f"peak memory +{figures['peak_bytes'] / 2**20:8.1f} MiB")
        if all("error" not in results[name] for name in ("korvex", "libigl")):
            ours = np.load(pathlib.Path(scratch) / "korvex.npy")
            theirs = np.load(pathlib.Path(scratch) / "libigl.npy")
            print(f"difference: largest {np.abs(ours - theirs).max():.2e}, inside/outside at 0.5 differs on "
                  f"{np.mean((ours > 0.5) != (theirs > 0.5)) * 100:.4f} % of samples")
    occupancy = in_fresh_process("occupancy", arguments, pathlib.Path("/dev/null"))
    if "error" in occupancy:
        print(f"occupancy failed: {occupancy['error']}")
        return
    print(f"occupancy of {occupancy['queries']} grid samples: unrefined {occupancy['seconds_refine_False']:.2f} s, "
          f"refined {occupancy['seconds_refine_True']:.2f} s ({occupancy['refined_fraction'] * 100:.2f} % "
          f"evaluated again exactly, {occupancy['changed_by_refinement']} answers changed)")


if __name__ == "__main__":
    main()
