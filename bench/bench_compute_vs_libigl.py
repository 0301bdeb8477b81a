#!/usr/bin/env python3
"""korvex_module's compute against libigl's fast winding numbers at matched error (a benchmark, not a test).

On the same queries and threads, side by side in one process, for closed meshes, meshes with holes, soups and
point clouds: libigl at beta 2 (FastWindingNumberBVH for triangles, its point octree with
fast_winding_number for points, order 2) against korvex compute over a sweep of betas. For each query set
(uniform in the box padded by 10 % per side, and near the surface) it prints queries/s (worst-best of
--repeats interleaved runs) and the mean and max error against a float64 reference on a subsample, and the
throughput ratio at the smallest beta whose mean error is no larger than libigl's.

Surfaces (each centred and scaled to a longest side of 1): bunny00 (closed, 75k triangles), armadillo, a
generated bumpy torus of --generated triangles, bunny00 with faces removed (holes), the armadillo soup with
10 % of its faces flipped, and the armadillo sampled with --points points (a face's normal and an equal
share of the area each; epsilon 0, the plain dipole that libigl evaluates). A full run is for example
  python bench/bench_compute_vs_libigl.py --queries 1000000 --repeats 3
Needs korvex_module, NumPy and trimesh; installs libigl from PyPI if it is missing.
"""
import argparse
import importlib.metadata
import os
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import bench_vs_libigl as shared  # noqa: E402  (sets the thread counts before korvex_module loads)

trimesh = shared.trimesh


def with_holes(mesh, fraction, rng):
    """The mesh without a random `fraction` of its faces."""
    keep = rng.random(len(mesh.faces)) >= fraction
    return trimesh.Trimesh(mesh.vertices, mesh.faces[keep], process=False)


def flipped(mesh, fraction, rng):
    """The mesh with a random `fraction` of its faces turned over (a soup of inconsistent orientation)."""
    faces = np.array(mesh.faces)
    turn = rng.random(len(faces)) < fraction
    faces[turn] = faces[turn][:, ::-1]
    return trimesh.Trimesh(mesh.vertices, faces, process=False)


def boundary_edge_count(mesh):
    edges = np.sort(mesh.edges, axis=1)
    _, counts = np.unique(edges, axis=0, return_counts=True)
    return int(np.sum(counts == 1))


def triangle_surface(name, mesh):
    vertices, faces = np.asarray(mesh.vertices), np.asarray(mesh.faces)
    return {"name": name, "kind": "mesh", "count": len(faces), "mesh": mesh,
            "korvex": (shared.f32(vertices), np.ascontiguousarray(faces, dtype=np.uint32)),
            "libigl": (shared.f64(vertices), np.ascontiguousarray(faces, dtype=np.int64)),
            "soup": shared.f32(vertices[faces].reshape(-1, 9))}


def surfaces(args, rng):
    meshes = {}
    for name in ("bunny00", "armadillo"):
        path = os.path.join(shared.ROOT, "tests", "data", "meshes", name + ".off")
        if not os.path.exists(path):
            print(f"skipping {name}: {path} is missing (scripts/fetch_test_data.sh provides it)")
            continue
        meshes[name] = shared.normalized(trimesh.load(path, process=False, force="mesh"))
    for name, mesh in meshes.items():
        yield triangle_surface(f"{name}, closed", mesh)
    if args.generated > 0:
        yield triangle_surface(f"torus {args.generated / 1e6:g}M", shared.normalized(shared.bumpy_torus(args.generated)))
    if "bunny00" in meshes:
        for fraction in (0.005, 0.05):
            holed = with_holes(meshes["bunny00"], fraction, rng)
            yield triangle_surface(f"bunny00, {boundary_edge_count(holed)} boundary edges", holed)
    if "armadillo" in meshes:
        yield triangle_surface("armadillo soup, 10 % flipped", flipped(meshes["armadillo"], 0.1, rng))
        if args.points > 0:
            points, normals, areas = shared.sampled_points(meshes["armadillo"], args.points, rng)
            yield {"name": f"armadillo, {args.points} points", "kind": "points", "count": args.points,
                   "mesh": meshes["armadillo"], "korvex": (shared.f32(points), shared.f32(normals * areas[:, None])),
                   "libigl": (shared.f64(points), shared.f64(normals), shared.f64(areas))}


def float64_reference(surface, queries, pairs):
    """The float64 winding numbers of the first queries, as many as `pairs` query-primitive pairs allow."""
    count = max(100, min(len(queries), int(pairs // surface["count"])))
    chunk = max(1, int(2e6 // surface["count"]))
    sample = queries[:count]
    return np.concatenate([shared.float64_winding_numbers(surface, sample[i:i + chunk])
                           for i in range(0, count, chunk)])


def measure_set(korvex, libigl, set_name, queries, surface, args):
    q32, q64 = shared.f32(queries), shared.f64(queries)
    exact = float64_reference(surface, queries, args.reference_pairs)
    runs = {"libigl": lambda: libigl.compute(q64, shared.LIBIGL_BETA)}
    runs.update({beta: (lambda b=beta: korvex.compute(q32, b)) for beta in args.betas})
    seconds, results = shared.interleaved(runs, args.repeats)
    n = len(queries)
    igl_mean, igl_max = shared.errors(results["libigl"], exact)
    print(f"  {set_name}: {n} queries, errors on {len(exact)}\n"
          f"    {'':8} {'beta':>5} {'queries/s':>19} {'mean error':>11} {'max error':>10}")
    print(f"    {'libigl':8} {shared.LIBIGL_BETA:5.2f} {shared.rate_range(n, seconds['libigl']):>19} "
          f"{igl_mean:11.2e} {igl_max:10.2e}")
    matching = None
    for beta in args.betas:
        mean, worst = shared.errors(results[beta], exact)
        ratio = shared.ratio_range(n, seconds[beta], n, seconds["libigl"])
        print(f"    {'korvex':8} {beta:5.2f} {shared.rate_range(n, seconds[beta]):>19} {mean:11.2e} {worst:10.2e}"
              f"   {ratio}")
        if matching is None and mean <= igl_mean:
            matching = f"{ratio} (beta {beta:g}, max {worst:.1e} vs {igl_max:.1e})"
    return matching or "no beta of the sweep matches"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--queries", type=int, default=200_000, help="queries of each set")
    parser.add_argument("--generated", type=int, default=1_000_000, help="triangles of the generated torus (0: none)")
    parser.add_argument("--points", type=int, default=100_000, help="points sampled from the armadillo (0: none)")
    parser.add_argument("--betas", type=lambda s: [float(b) for b in s.split(",")],
                        default=[1.6, 1.8, 2.0, 2.2, 2.5], help="korvex betas, comma-separated")
    parser.add_argument("--reference-pairs", type=float, default=3e8,
                        help="query-primitive pairs of the float64 reference per query set (at least 100 queries)")
    parser.add_argument("--repeats", type=int, default=3, help="interleaved runs of each measurement")
    parser.add_argument("--seed", type=int, default=17)
    args = parser.parse_args()

    rng = np.random.default_rng(args.seed)
    print(f"korvex_module from {shared.korvex_module.__file__}\nlibigl {importlib.metadata.version('libigl')}, "
          f"threads {shared.THREADS}, load average {os.getloadavg()[0]:.1f}")
    shared.warm_up()
    rows = []
    for surface in surfaces(args, rng):
        korvex, libigl = shared.Korvex(surface), shared.Libigl(surface)
        print(f"\n== {surface['name']}: {surface['count']} {'triangles' if surface['kind'] == 'mesh' else 'points'}")
        korvex.build()
        libigl.build()
        sets = shared.query_sets(surface["mesh"], args.queries, rng)
        rows.append({"surface": surface["name"],
                     **{name: measure_set(korvex, libigl, name, queries, surface, args) for name, queries in sets.items()}})
    print("\nkorvex compute's speed over libigl's at the smallest beta with no larger mean error")
    columns = ["surface", "uniform", "near-surface"]
    widths = [max(len(c), *(len(r[c]) for r in rows)) for c in columns]
    for row in [dict(zip(columns, columns))] + rows:
        print("  " + "  ".join(row[c].ljust(w) for c, w in zip(columns, widths)))


if __name__ == "__main__":
    main()
