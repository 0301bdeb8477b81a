#!/usr/bin/env python3
"""The main job: the winding-number field of a real mesh on a grid of query points, evaluated approximately
through the tree (compute) and exactly over all triangles (brute_force). Prints the timings and the error
between the two, and writes a picture of one slice of the field."""

import argparse
import pathlib
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import trimesh  # noqa: E402

from korvex_module import KorvexEngine  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--mesh", type=pathlib.Path, default=ROOT / "tests" / "data" / "meshes" / "elephant.off",
                        help="mesh file (any format trimesh reads)")
    parser.add_argument("--grid", type=int, default=32, help="query points per axis of the 3D grid")
    parser.add_argument("--slice-resolution", type=int, default=256, help="pixels per side of the slice picture")
    parser.add_argument("--output", type=pathlib.Path, default=ROOT / "out" / "winding_number_slice.png")
    return parser.parse_args()


def timed(label, work):
    start = time.perf_counter()
    value = work()
    seconds = time.perf_counter() - start
    print(f"{label:<34} {seconds:9.3f} s")
    return value, seconds


def unit_sized(vertices):
    """The vertices moved and scaled uniformly into a box of largest extent 1 about the origin, which leaves
    winding numbers unchanged: the tree stores boxes and expansions in binary16 (largest finite value 65504),
    which a mesh of extent 100 or more already overflows."""
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    return ((vertices - 0.5 * (low + high)) / np.max(high - low)).astype(np.float32)


def padded_box(vertices, margin=0.1):
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    pad = margin * (high - low)
    return low - pad, high + pad


def grid_points(low, high, n):
    """(n^3, 3) float32: the points of an n x n x n grid spanning the box."""
    axes = [np.linspace(low[k], high[k], n, dtype=np.float32) for k in range(3)]
    return np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, 3)


def slice_points(low, high, axis, resolution):
    """A resolution x resolution grid of points on the plane through the box centre across `axis`, and the two
    in-plane axes (rows follow the second, columns the first)."""
    u, v = [k for k in range(3) if k != axis]
    cu = np.linspace(low[u], high[u], resolution, dtype=np.float32)
    cv = np.linspace(low[v], high[v], resolution, dtype=np.float32)
    grid_v, grid_u = np.meshgrid(cv, cu, indexing="ij")
    points = np.empty((resolution, resolution, 3), np.float32)
    points[..., axis] = 0.5 * (low[axis] + high[axis])
    points[..., u], points[..., v] = grid_u, grid_v
    return points.reshape(-1, 3), (u, v)


def write_slice_picture(path, field, low, high, in_plane, axis, title):
    names = "xyz"
    u, v = in_plane
    figure, axes = plt.subplots(figsize=(7, 7 * (high[v] - low[v]) / (high[u] - low[u]) + 0.8))
    image = axes.imshow(field, origin="lower", extent=(low[u], high[u], low[v], high[v]), cmap="viridis",
                        vmin=min(0.0, float(field.min())), vmax=max(1.0, float(field.max())))
    axes.contour(field, levels=[0.5], colors="white", linewidths=0.8, origin="lower",
                 extent=(low[u], high[u], low[v], high[v]))
    axes.set_xlabel(names[u])
    axes.set_ylabel(names[v])
    axes.set_title(title, fontsize=10)
    figure.colorbar(image, ax=axes, label="winding number", shrink=0.8)
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=120, bbox_inches="tight")
    plt.close(figure)


def main():
    args = parse_arguments()
    mesh = trimesh.load(args.mesh, process=False, force="mesh")
    vertices = np.ascontiguousarray(unit_sized(np.asarray(mesh.vertices, np.float64)))
    faces = np.ascontiguousarray(mesh.faces, np.uint32)
    print(f"{args.mesh.name}: {len(vertices)} vertices, {len(faces)} triangles, watertight: {mesh.is_watertight} "
          "(scaled to unit size)")

    engine, _ = timed("build (indexed mesh)", lambda: KorvexEngine(vertices, faces))
    low, high = padded_box(vertices)
    queries = grid_points(low, high, args.grid)
    approximate, compute_seconds = timed(f"compute, {len(queries)} queries", lambda: np.asarray(engine.compute(queries)))
    exact, brute_seconds = timed(f"brute_force, {len(queries)} queries",
                                 lambda: np.asarray(engine.brute_force(queries)))

    error = np.abs(approximate - exact)
    agreement = np.mean((approximate > 0.5) == (exact > 0.5))
    print(f"queries per second: compute {len(queries) / compute_seconds:.3g}, "
          f"brute_force {len(queries) / brute_seconds:.3g} ({brute_seconds / compute_seconds:.1f}x)")
    print(f"|compute - brute_force|: max {error.max():.3e}, mean {error.mean():.3e}, "
          f"inside/outside agreement {100 * agreement:.3f} %, inside fraction {np.mean(exact > 0.5):.3f}")

    axis = int(np.argmin(high - low))  # slice across the thinnest extent
    points, in_plane = slice_points(low, high, axis, args.slice_resolution)
    field, slice_seconds = timed(f"compute, slice of {len(points)} queries", lambda: np.asarray(engine.compute(points)))
    title = (f"{args.mesh.name}, {len(faces)} triangles: winding number on the plane "
             f"{'xyz'[axis]} = {0.5 * (low[axis] + high[axis]):.3g}\n"
             f"compute {slice_seconds:.2f} s for {len(points)} queries (white: 0.5)")
    write_slice_picture(args.output, field.reshape(args.slice_resolution, args.slice_resolution), low, high,
                        in_plane, axis, title)
    print(f"picture: {args.output}")


if __name__ == "__main__":
    main()
