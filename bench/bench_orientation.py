"""Orientation of unoriented point clouds: the share of points whose normal korvex orients outward, and its time,
beside Open3D's `orient_normals_consistent_tangent_plane` (k = 10 and 20) on the same points; and the Chamfer
distance of `korvex reconstruct`'s mesh to the source mesh.

Clouds: area-uniform samples of CGAL's bunny, armadillo and camel (tests/data/meshes, after
`bash scripts/fetch_test_data.sh`) and of two thin plates (1 x 1 x 0.02 and 1 x 1 x 0.005). Every method starts
from the points alone (Open3D estimates its normals by PCA, as korvex does, with random signs), or with
`--given-lines` from the normals of the faces the points were drawn from, with random signs; a point counts as
outward when its normal's dot product with the normal of its face is positive.

    python3 bench/bench_orientation.py [--points 20000] [--repeats 3] [--given-lines] [--no-open3d]
                                       [--no-reconstruct]

The reconstruction table: `korvex.reconstruct` (the command's function) on unoriented samples of the bunny
(seeds 0, 1, 2), whether its mesh is watertight, and the symmetric Chamfer distance (the mean of both
directions' mean nearest distances, over 100 000 points drawn on each mesh) in % of the source's bounding-box
diagonal.
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import time

import numpy as np
import trimesh

from scipy.spatial import cKDTree

import korvex
from korvex import loading
from korvex.cloud_orientation import orient_points

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from installed import import_or_install  # noqa: E402

MESHES = pathlib.Path(__file__).resolve().parents[1] / "tests" / "data" / "meshes"


def shapes() -> dict[str, trimesh.Trimesh]:
    found = {}
    for name in ("bunny00", "armadillo", "camel"):
        mesh = loading.read_mesh(MESHES / f"{name}.off")
        if mesh.volume < 0.0:
            mesh.invert()
        found[name] = mesh
    for thickness in (0.02, 0.005):
        found[f"plate {thickness:g}"] = trimesh.creation.box(extents=(1.0, 1.0, thickness))
    return found


def sample(mesh: trimesh.Trimesh, count: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    points, faces = trimesh.sample.sample_surface(mesh, count, seed=seed)
    return np.asarray(points), np.asarray(mesh.face_normals[faces])


def outward_share(normals: np.ndarray, truth: np.ndarray) -> float:
    return float(np.mean(np.einsum("nc,nc->n", normals, truth) > 0.0))


def random_signs(truth: np.ndarray, seed: int) -> np.ndarray:
    return truth * np.random.default_rng(seed).choice([-1.0, 1.0], size=(len(truth), 1))


def korvex_row(points, truth, repeats, lines):
    times, shares = [], []
    for _ in range(repeats):
        start = time.perf_counter()
        result = orient_points(points, lines)
        times.append(time.perf_counter() - start)
        shares.append(outward_share(result.normals, truth))
    return shares, times


def open3d_row(o3d, points, truth, k, seed, lines):
    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points))
    if lines is None:
        cloud.estimate_normals(o3d.geometry.KDTreeSearchParamKNN(16))
        lines = random_signs(np.asarray(cloud.normals), seed)
    cloud.normals = o3d.utility.Vector3dVector(lines)
    start = time.perf_counter()
    cloud.orient_normals_consistent_tangent_plane(k)
    seconds = time.perf_counter() - start
    return outward_share(np.asarray(cloud.normals), truth), seconds


def chamfer_share(mesh: trimesh.Trimesh, source: trimesh.Trimesh, count: int = 100_000) -> float:
    """Symmetric Chamfer distance between two meshes, in % of the source's bounding-box diagonal."""
    ours, theirs = mesh.sample(count), source.sample(count)
    mean = 0.5 * (cKDTree(theirs).query(ours)[0].mean() + cKDTree(ours).query(theirs)[0].mean())
    return 100.0 * mean / float(np.linalg.norm(source.bounds[1] - source.bounds[0]))


def reconstruction_table(source: trimesh.Trimesh, count: int) -> None:
    print(f"\nkorvex reconstruct on unoriented bunny samples ({count} points, resolution 128)")
    print(f"{'seed':>4} {'watertight':>10} {'triangles':>9} {'Chamfer % of diagonal':>22} {'s':>6}")
    for seed in range(3):
        points, _ = sample(source, count, seed)
        start = time.perf_counter()
        mesh = korvex.reconstruct(korvex.Surface.from_points(points), progress=False)
        seconds = time.perf_counter() - start
        print(f"{seed:>4} {str(mesh.is_watertight):>10} {len(mesh.faces):>9} {chamfer_share(mesh, source):>22.3f} "
              f"{seconds:6.2f}", flush=True)


def span(values, scale=1.0, digits=2):
    low, high = min(values) * scale, max(values) * scale
    return f"{low:.{digits}f}" if abs(high - low) < 10 ** -digits else f"{low:.{digits}f}-{high:.{digits}f}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--points", type=int, default=20000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--samples", type=int, default=3, help="samples (seeds 0, 1, ...) of every shape")
    parser.add_argument("--no-open3d", action="store_true")
    parser.add_argument("--given-lines", action="store_true",
                        help="start from the faces' normal lines with random signs instead of the points alone")
    parser.add_argument("--no-reconstruct", action="store_true")
    parser.add_argument("--only", nargs="*", help="shapes to run (names as in the table)")
    args = parser.parse_args()
    o3d = None if args.no_open3d else import_or_install("open3d", "open3d")
    print(f"{args.samples} samples of {args.points} points per shape, korvex run {args.repeats} times on each; "
          f"ranges over samples and runs")
    print(f"{'shape':12} {'korvex outward %':>18} {'korvex s':>12}" +
          ("" if o3d is None else f" {'Open3D k=10 %':>14} {'s':>11} {'Open3D k=20 %':>14} {'s':>11}"))
    found = shapes()
    for name, mesh in found.items():
        if args.only and name not in args.only:
            continue
        shares, times, theirs = [], [], {10: ([], []), 20: ([], [])}
        for seed in range(args.samples):
            points, truth = sample(mesh, args.points, seed)
            lines = random_signs(truth, seed) if args.given_lines else None
            ours = korvex_row(points, truth, args.repeats, lines)
            shares += ours[0]
            times += ours[1]
            for k in theirs if o3d is not None else ():
                share, seconds = open3d_row(o3d, points, truth, k, seed, lines)
                theirs[k][0].append(share)
                theirs[k][1].append(seconds)
        line = f"{name:12} {span(shares, 100):>18} {span(times):>12}"
        for k in theirs if o3d is not None else ():
            line += f" {span(theirs[k][0], 100):>14} {span(theirs[k][1], digits=1):>11}"
        print(line, flush=True)
    if not args.no_reconstruct:
        reconstruction_table(found["bunny00"], args.points)


if __name__ == "__main__":
    main()
