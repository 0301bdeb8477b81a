"""Orientation of unoriented point clouds: the share of points whose normal korvex orients outward, and its time,
beside Open3D's `orient_normals_consistent_tangent_plane` (k = 10 and 20) on the same points; and the Chamfer
distance of `korvex reconstruct`'s mesh to the source mesh.

Clouds: area-uniform samples of CGAL's bunny, armadillo and camel (tests/data/meshes, after
`bash scripts/fetch_test_data.sh`) and of two thin plates (1 x 1 x 0.02 and 1 x 1 x 0.005). Every method starts
from the points alone (Open3D estimates its normals by PCA, as korvex does, with random signs); a point counts
as outward when its normal's dot product with the normal of the face it was sampled from is positive.

    python3 bench/bench_orientation.py [--points 20000] [--repeats 3] [--no-open3d] [--no-reconstruct]
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import time

import numpy as np
import trimesh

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


def korvex_row(points, truth, repeats):
    times, shares = [], []
    for _ in range(repeats):
        start = time.perf_counter()
        result = orient_points(points)
        times.append(time.perf_counter() - start)
        shares.append(outward_share(result.normals, truth))
    return shares, times


def open3d_row(o3d, points, truth, k, seed):
    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points))
    cloud.estimate_normals(o3d.geometry.KDTreeSearchParamKNN(16))
    signs = np.random.default_rng(seed).choice([-1.0, 1.0], size=len(points))
    cloud.normals = o3d.utility.Vector3dVector(np.asarray(cloud.normals) * signs[:, None])
    start = time.perf_counter()
    cloud.orient_normals_consistent_tangent_plane(k)
    seconds = time.perf_counter() - start
    return outward_share(np.asarray(cloud.normals), truth), seconds


def span(values, scale=1.0, digits=2):
    low, high = min(values) * scale, max(values) * scale
    return f"{low:.{digits}f}" if abs(high - low) < 10 ** -digits else f"{low:.{digits}f}-{high:.{digits}f}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--points", type=int, default=20000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--no-open3d", action="store_true")
    parser.add_argument("--only", nargs="*", help="shapes to run (names as in the table)")
    args = parser.parse_args()
    o3d = None if args.no_open3d else import_or_install("open3d", "open3d")
    print(f"{'shape':12} {'korvex outward %':>18} {'korvex s':>12}" +
          ("" if o3d is None else f" {'Open3D k=10 %':>14} {'s':>7} {'Open3D k=20 %':>14} {'s':>7}"))
    for name, mesh in shapes().items():
        if args.only and name not in args.only:
            continue
        points, truth = sample(mesh, args.points, args.seed)
        shares, times = korvex_row(points, truth, args.repeats)
        line = f"{name:12} {span(shares, 100):>18} {span(times):>12}"
        if o3d is not None:
            for k in (10, 20):
                share, seconds = open3d_row(o3d, points, truth, k, args.seed)
                line += f" {share * 100:14.2f} {seconds:7.1f}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
