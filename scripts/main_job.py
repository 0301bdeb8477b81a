#!/usr/bin/env python3
"""The main job: the korvex command prepares an occupancy training set from the real meshes of the test data
(korvex sample: normalized meshes, uniform and near-surface points, occupancy from winding numbers, one
points.npz per mesh), then this script reads the files back and prints a table per mesh: triangles,
watertightness, points, inside fraction, the time the tool took, and, on a subset of the points, the error of
the approximate winding numbers against the exact ones and the agreement of the stored occupancy with the
exact classification. It writes a picture of every mesh's samples in a slab through its middle."""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import korvex  # noqa: E402
from korvex._engine_output import engine_lines_hidden  # noqa: E402
from korvex.collection import collect  # noqa: E402
from korvex.sampling import load_mesh, normalization, read_points_file  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
CHECKED_POINTS = 2000  # points per mesh compared with the exact winding numbers
SLAB = 0.02  # half-thickness of the slab of points shown in the picture, in normalized units


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--meshes", type=pathlib.Path, default=ROOT / "tests" / "data" / "meshes",
                        help="mesh files, a directory or a manifest (default: the test data's real meshes)")
    parser.add_argument("--out", type=pathlib.Path, default=ROOT / "out" / "samples", help="output directory")
    parser.add_argument("--points", type=int, default=100_000, help="points per mesh")
    parser.add_argument("--workers", type=int, default=max(1, min(5, (os.cpu_count() or 1) // 3)),
                        help="local worker processes (default: a third of the cores, at most 5)")
    parser.add_argument("--picture", type=pathlib.Path, default=ROOT / "out" / "occupancy_samples.png")
    return parser.parse_args()


def run_tool(args):
    """Runs `korvex sample` as a user would (always redoing the work, so the timings mean something)."""
    command = [sys.executable, "-m", "korvex", "sample", str(args.meshes), "--out", str(args.out),
               "--points", str(args.points), "--workers", str(args.workers), "--overwrite"]
    print("$ korvex " + " ".join(command[3:]), flush=True)
    start = time.perf_counter()
    status = subprocess.call(command, stdout=subprocess.DEVNULL)
    return status, time.perf_counter() - start


def latest_outcomes(log_path):
    """{name: the last logged outcome} from the tool's log."""
    outcomes = {}
    for line in log_path.read_text(encoding="utf-8").splitlines():
        record = json.loads(line)
        outcomes[record["name"]] = record
    return outcomes


def timed(call, count):
    """(result as a NumPy array, queries per second of `call` on `count` points)."""
    start = time.perf_counter()
    result = np.asarray(call())
    return result, count / max(time.perf_counter() - start, 1e-9)


def check_against_exact(source, arrays):
    """Max |approximate - exact| winding number, the fraction of stored occupancies equal to the exact
    classification on the first CHECKED_POINTS uniform and near-surface points; and the speed of approximate
    (`compute`) and exact (ray crossings) evaluation on all points, of brute force on the checked ones."""
    mesh = load_mesh(source)
    loc, scale = normalization(mesh)
    surface = korvex.Surface.from_mesh((mesh.vertices - loc) / scale, mesh.faces)
    half = len(arrays["points"]) // 2
    picked = np.r_[0:CHECKED_POINTS // 2, half:half + CHECKED_POINTS // 2]
    points = np.ascontiguousarray(arrays["points"][picked], dtype=np.float32)
    every_point = np.ascontiguousarray(arrays["points"], dtype=np.float32)
    exact = np.asarray(surface.winding_number(points, exact=True))  # also prepares the ray-crossing method
    _, exact_speed = timed(lambda: surface.winding_number(every_point, exact=True), len(every_point))
    _, compute_speed = timed(lambda: surface.winding_number(every_point, exact=False), len(every_point))
    approximate = np.asarray(surface.winding_number(points, exact=False))
    _, brute_force_speed = timed(lambda: surface.engine.brute_force(points), len(points))
    agreement = np.mean(arrays["occupancies"][picked] == (exact > 0.5))
    return {"error": float(np.max(np.abs(approximate - exact))), "agreement": float(agreement),
            "watertight": surface.orientation.watertight, "compute": compute_speed, "exact": exact_speed,
            "brute_force": brute_force_speed}


def print_table(rows):
    header = f"{'mesh':<12}{'triangles':>10}{'watertight':>11}{'points':>9}{'inside':>8}{'seconds':>9}" \
             f"{'max |approx-exact|':>20}{'occupancy = exact':>19}" \
             f"{'compute q/s':>13}{'exact q/s':>11}{'brute force q/s':>17}"
    print(header)
    print("-" * len(header))
    for row in rows:
        print(f"{row['name']:<12}{row['triangles']:>10}{'yes' if row['watertight'] else 'no':>11}"
              f"{row['points']:>9}{100 * row['inside']:>7.1f}%{row['seconds']:>9.2f}"
              f"{row['error']:>20.2e}{100 * row['agreement']:>18.2f}%"
              f"{row['compute']:>13.3g}{row['exact']:>11.3g}{row['brute_force']:>17.3g}")
    print("(q/s: queries per second over each mesh's samples; compute is the tree's approximation, exact the "
          f"ray-crossing method, brute force the sum over every triangle, timed on the {CHECKED_POINTS} checked "
          "points)")


def write_picture(path, samples):
    """One panel per mesh: the sampled points within SLAB of the plane z = 0 of the normalized mesh, inside
    points dark, outside points light."""
    columns = min(len(samples), 5)
    rows = -(-len(samples) // columns)
    figure, axes = plt.subplots(rows, columns, figsize=(3.2 * columns, 3.4 * rows), squeeze=False)
    for axis in axes.flat:
        axis.set_axis_off()
    for axis, (name, arrays) in zip(axes.flat, samples):
        points, inside = arrays["points"].astype(np.float32), arrays["occupancies"]
        slab = np.abs(points[:, 2]) < SLAB
        axis.scatter(points[slab & ~inside, 0], points[slab & ~inside, 1], s=0.6, c="#f6b93b", linewidths=0)
        axis.scatter(points[slab & inside, 0], points[slab & inside, 1], s=0.6, c="#1e3799", linewidths=0)
        axis.set_title(f"{name}: {int(slab.sum())} points", fontsize=9)
        axis.set_aspect("equal")
        axis.set_xlim(-0.55, 0.55)
        axis.set_ylim(-0.55, 0.55)
    figure.suptitle("korvex sample: points in the slab |z| < 0.02 of each normalized mesh; inside blue, "
                    "outside orange", fontsize=10)
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=130, bbox_inches="tight")
    plt.close(figure)


def main():
    args = parse_arguments()
    status, seconds = run_tool(args)
    jobs = collect([args.meshes], args.out, "points.npz").jobs  # the meshes and names the tool worked on
    logged = latest_outcomes(args.out / "korvex-sample.log")
    outcomes = {job.name: logged[job.name] for job in jobs if job.name in logged}
    done = {job.name: job for job in jobs if outcomes.get(job.name, {}).get("status") == "done"}
    print(f"korvex sample: exit status {status}, {len(done)} meshes in {seconds:.1f} s with {args.workers} "
          f"workers ({60 * len(done) / seconds:.1f} meshes per minute, {args.points} points each)")
    rows, samples = [], []
    for name, job in sorted(done.items()):
        arrays = read_points_file(pathlib.Path(job.output))
        with engine_lines_hidden():
            checked = check_against_exact(job.source, arrays)
        rows.append({"name": name, "triangles": outcomes[name]["details"]["triangles"],
                     "points": len(arrays["points"]), "inside": float(arrays["occupancies"].mean()),
                     "seconds": outcomes[name]["seconds"], **checked})
        samples.append((name, arrays))
    print_table(rows)
    for name, record in sorted(outcomes.items()):
        if record["status"] == "failed":
            print(f"failed {name}: {record['message']}")
    write_picture(args.picture, samples)
    print(f"picture: {args.picture}")
    return status


if __name__ == "__main__":
    sys.exit(main())
