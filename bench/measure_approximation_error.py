#!/usr/bin/env python3
"""The largest |approximate - exact| winding number at several betas, over the real test meshes and the
sphere point cloud: the figures behind korvex.approximation_error (occupancy's refinement margin). Queries:
uniform in each surface's box grown by 10 %, and points of the surface moved by a normal-distributed offset
of 1 % of its extent (where the far field is evaluated closest to the surface).

    python3 bench/measure_approximation_error.py [--queries 10000]
"""

import argparse
import pathlib

import numpy as np
import trimesh

import korvex

ROOT = pathlib.Path(__file__).resolve().parents[1]
DATA = ROOT / "tests" / "data"
MESHES = ["elephant", "fandisk", "bunny00", "camel"]
BETAS = [1.0, 1.5, 2.0, 2.3, 3.0, 4.0]


def queries_near(bounds, surface_points, count, rng):
    low, high = bounds
    extent = float(np.max(high - low))
    uniform = rng.uniform(low - 0.1 * extent, high + 0.1 * extent, size=(count // 2, 3))
    picked = surface_points[rng.choice(len(surface_points), count - count // 2)]
    return np.vstack([uniform, picked + rng.normal(0.0, 0.01 * extent, size=picked.shape)])


def surfaces(count, rng):
    for name in MESHES:
        mesh = trimesh.load(DATA / "meshes" / f"{name}.off", force="mesh", process=False)
        yield name, korvex.Surface.from_trimesh(mesh), queries_near(mesh.bounds, mesh.sample(count), count, rng)
    cloud = DATA / "points_3" / "sphere_20k_normal.xyz"
    surface = korvex.load(cloud)
    points = np.loadtxt(cloud)[:, :3]
    yield "sphere_20k_normal", surface, queries_near(surface.bounds, points, count, rng)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--queries", type=int, default=10000, help="queries per surface")
    arguments = parser.parse_args()
    rng = np.random.default_rng(1)
    largest = np.zeros(len(BETAS))
    print(f"{'surface':<20}" + "".join(f"  beta {beta:<4}" for beta in BETAS))
    for name, surface, queries in surfaces(arguments.queries, rng):
        exact = surface.winding_number(queries, exact=True)
        errors = [float(np.abs(surface.winding_number(queries, beta=beta) - exact).max()) for beta in BETAS]
        largest = np.maximum(largest, errors)
        print(f"{name:<20}" + "".join(f"  {error:9.2e}" for error in errors), flush=True)
    print(f"{'largest':<20}" + "".join(f"  {error:9.2e}" for error in largest))


if __name__ == "__main__":
    main()
