#!/usr/bin/env python3
"""Closest points and signed distances (KorvexEngine.closest_point, signed_distance) side by side with fcpw,
Open3D and libigl.

Same queries and the same cores for all, in one run: the process is pinned to --threads cores before any library
starts its threads (korvex's device workers, Open3D's and fcpw's pools and libigl's threads all follow the
affinity; Open3D is also told the count). Queries: half uniform in the padded box, half near the surface (0.1 %
to 1 % of the diagonal off a random surface point). Meshes scaled to unit size: bunny, armadillo, armadillo
subdivided to about 830k triangles, and elephant with holes (faces removed around several vertices, so that it
has more boundary edges than the exact method serves alone).

Prints throughput (queries/s, min to max over the repeats) of each call and the ratio of korvex's to the peer's;
the largest distance error against libigl's double-precision distances on a subsample; and wrong signs against
the exact winding number (KorvexEngine.exact, an exact integer on closed meshes), among queries farther from
the surface than 1e-5 of the diagonal (on the surface the sign is a matter of rounding). The machine is shared:
give ranges, not single figures.

    python bench/bench_distance.py [--queries 1000000] [--threads 4] [--repeats 3] [--check 20000] [--quick]

Installs fcpw, open3d and libigl from PyPI when they are missing (Open3D also needs Debian's libusb-1.0-0).
"""
import argparse
import os
import pathlib
import sys
import time


def pin(threads):
    """Pins the process to its first `threads` allowed cores, before any library starts threads."""
    cores = sorted(os.sched_getaffinity(0))[:threads]
    os.sched_setaffinity(0, cores)
    os.environ["KORVEX_CPU_THREADS"] = str(len(cores))
    os.environ["OMP_NUM_THREADS"] = str(len(cores))
    os.environ.setdefault("OMP_WAIT_POLICY", "passive")
    return len(cores)


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--queries", type=int, default=1_000_000)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--check", type=int, default=20_000, help="queries compared with libigl's distances")
    parser.add_argument("--quick", action="store_true", help="bunny and elephant with holes, 200k queries")
    return parser.parse_args()


ARGS = arguments()
THREADS = pin(ARGS.threads)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from installed import import_or_install  # noqa: E402

import numpy as np  # noqa: E402
import trimesh  # noqa: E402

fcpw = import_or_install("fcpw", "fcpw")
igl = import_or_install("igl", "libigl")
o3d = import_or_install("open3d", "open3d")

import korvex_module  # noqa: E402

DATA = pathlib.Path(__file__).resolve().parents[1] / "tests" / "data" / "meshes"


def load(name, subdivisions=0):
    mesh = trimesh.load(DATA / f"{name}.off", process=False, force="mesh")
    vertices, faces = np.asarray(mesh.vertices), np.asarray(mesh.faces)
    for _ in range(subdivisions):
        vertices, faces = trimesh.remesh.subdivide(vertices, faces)
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    vertices = (vertices - 0.5 * (low + high)) / (high - low).max()
    return vertices.astype(np.float32), faces.astype(np.int32)


def with_holes(vertices, faces, holes=40, size=60, seed=0):
    """The mesh without the `size` faces nearest to each of `holes` random vertices."""
    rng = np.random.default_rng(seed)
    centroids = vertices[faces].mean(axis=1)
    removed = np.zeros(len(faces), bool)
    for v in rng.choice(len(vertices), holes, replace=False):
        removed[np.argsort(np.linalg.norm(centroids - vertices[v], axis=1))[:size]] = True
    return vertices, faces[~removed]


def queries_for(vertices, faces, n, rng):
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    pad = 0.05 * (high - low)
    uniform = rng.uniform(low - pad, high + pad, size=(n // 2, 3))
    m = n - n // 2
    triangles = vertices[faces[rng.integers(0, len(faces), m)]].astype(np.float64)
    a, b = rng.random(m), rng.random(m)
    flip = a + b > 1
    a[flip], b[flip] = 1 - a[flip], 1 - b[flip]
    e1, e2 = triangles[:, 1] - triangles[:, 0], triangles[:, 2] - triangles[:, 0]
    normals = np.cross(e1, e2)
    normals /= np.maximum(np.linalg.norm(normals, axis=1, keepdims=True), 1e-30)
    diagonal = np.linalg.norm(high - low)
    offsets = diagonal * rng.uniform(0.001, 0.01, m) * rng.choice([-1.0, 1.0], m)
    near = triangles[:, 0] + a[:, None] * e1 + b[:, None] * e2 + offsets[:, None] * normals
    return np.ascontiguousarray(np.vstack([uniform, near]), dtype=np.float32)


def timed(run, repeats):
    seconds = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = run()
        seconds.append(time.perf_counter() - start)
    return result, min(seconds), max(seconds)


def rate(n, fastest, slowest):
    return f"{n / slowest / 1e6:.2f}-{n / fastest / 1e6:.2f}"


def ratio(ours, theirs):
    """Our throughput over theirs, as a range from the two timings' extremes."""
    return f"{theirs[0] / ours[1]:.1f}-{theirs[1] / ours[0]:.1f}x"


def fcpw_scene(vertices, faces):
    scene = fcpw.scene_3D()
    scene.set_object_count(1)
    scene.set_object_vertices(np.asfortranarray(vertices), 0)
    scene.set_object_triangles(np.asfortranarray(faces), 0)
    scene.build(fcpw.aggregate_type.bvh_surface_area, True)
    return scene


def fcpw_closest(scene, queries):
    interactions = fcpw.interaction_3D_list()
    scene.find_closest_points(np.asfortranarray(queries), np.full(len(queries), np.inf, np.float32), interactions)
    return interactions


def measure(name, vertices, faces, queries, args):
    n = len(queries)
    engine = korvex_module.KorvexEngine(vertices, faces.astype(np.uint32))
    engine.signed_distance(queries[:1])  # prepares the exact surface once
    truth = np.asarray(engine.exact(queries)) > 0.5
    closest, *k_closest = timed(lambda: engine.closest_point(queries), args.repeats)
    signed, *k_signed = timed(lambda: np.asarray(engine.signed_distance(queries)), args.repeats)
    distance = np.asarray(closest["distance"])

    scene = fcpw_scene(vertices, faces)
    interactions, *f_closest = timed(lambda: fcpw_closest(scene, queries), args.repeats)
    raycasting = o3d.t.geometry.RaycastingScene(nthreads=THREADS)
    raycasting.add_triangles(o3d.core.Tensor(vertices), o3d.core.Tensor(faces.astype(np.uint32)))
    tensor = o3d.core.Tensor(queries)
    _, *o_closest = timed(lambda: raycasting.compute_closest_points(tensor, nthreads=THREADS), args.repeats)
    o_signed_values, *o_signed = timed(
        lambda: raycasting.compute_signed_distance(tensor, nthreads=THREADS).numpy(), args.repeats)
    vertices64, faces64 = vertices.astype(np.float64), faces.astype(np.int64)
    queries64 = queries.astype(np.float64)
    igl_signed, *i_signed = timed(lambda: igl.signed_distance(
        queries64, vertices64, faces64, igl.SIGNED_DISTANCE_TYPE_FAST_WINDING_NUMBER)[0], 1)

    check = slice(0, min(args.check, n))
    reference = np.abs(igl.signed_distance(queries64[check], vertices64, faces64,
                                           igl.SIGNED_DISTANCE_TYPE_UNSIGNED)[0])
    fcpw_distance = np.array([interactions[i].d for i in range(check.stop)])
    diagonal = float(np.linalg.norm(vertices.max(axis=0) - vertices.min(axis=0)))
    off_surface = np.abs(distance) > 1e-5 * diagonal

    def wrong(values):
        return int(np.count_nonzero(((values < 0) != truth) & off_surface))

    rows = [
        (f"closest point, fcpw {rate(n, *f_closest)}, Open3D {rate(n, *o_closest)}",
         f"{rate(n, *k_closest)}", f"{ratio(k_closest, f_closest)} fcpw, {ratio(k_closest, o_closest)} Open3D",
         f"{np.max(np.abs(distance[check] - reference)) / diagonal:.1e} "
         f"(fcpw {np.max(np.abs(fcpw_distance - reference)) / diagonal:.1e})", "-"),
        (f"signed distance, Open3D {rate(n, *o_signed)}, libigl fwn {rate(n, *i_signed)}",
         f"{rate(n, *k_signed)}", f"{ratio(k_signed, o_signed)} Open3D, {ratio(k_signed, i_signed)} libigl",
         f"{np.max(np.abs(np.abs(signed[check]) - reference)) / diagonal:.1e}",
         f"{wrong(signed)} (Open3D {wrong(o_signed_values)}, libigl {wrong(igl_signed)})"),
    ]
    for call, ours, ratios, error, signs in rows:
        line = (f"| {name} | {len(faces)} | {engine.boundary_edge_count} | {call} | {ours} | {ratios} | {error} | "
                f"{signs} |")
        print(line, flush=True)


def main():
    meshes = [("bunny", lambda: load("bunny00")), ("elephant with holes", lambda: with_holes(*load("elephant", 1)))]
    if not ARGS.quick:
        meshes[1:1] = [("armadillo", lambda: load("armadillo")), ("armadillo x16", lambda: load("armadillo", 2))]
    n = 200_000 if ARGS.quick else ARGS.queries
    print(f"{n} queries, {THREADS} threads for every library; throughput in Mq/s (min-max of {ARGS.repeats})")
    print("| mesh | triangles | boundary edges | peers' throughput | korvex | korvex / peer | distance error / "
          "diagonal | wrong signs |")
    print("|---|---|---|---|---|---|---|---|")
    rng = np.random.default_rng(0)
    for name, make in meshes:
        vertices, faces = make()
        measure(name, vertices, faces, queries_for(vertices, faces, n, rng), ARGS)


if __name__ == "__main__":
    main()
