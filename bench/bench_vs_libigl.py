#!/usr/bin/env python3
"""korvex_module against libigl's fast winding numbers, side by side in one process (a benchmark, not a test).

On the same machine, the same queries and the same thread count it measures, for each surface:
  - the build: KorvexEngine(...) against FastWindingNumberBVH.init (triangles, order 2) or igl.octree plus
    fast_winding_number_precompute (oriented points, order 2);
  - compute at a sweep of betas against libigl at beta 2, on uniform queries in the padded box and on
    near-surface queries: queries/s and the mean / max error against brute_force on a subsample, and the
    throughput ratio at the smallest beta whose mean error is no larger than libigl's;
  - brute_force against a plain scalar loop of the same formula (bench/scalar_winding_loop.cpp, OpenMP).
Surfaces: the real meshes of tests/data, a generated torus of about 1M triangles, and point clouds sampled from
them (area-weighted samples, each with its face's normal and an equal share of the area; at most --max-points,
as libigl's octree needs much memory from Python); --kinds picks the meshes, the point clouds or both. Every
surface is centred and scaled to a longest side of 1 unless --keep-units. Point clouds are evaluated with
epsilon 0 (the plain dipole), the formula libigl evaluates.

Set-up: installs libigl from PyPI into the running environment if it is missing; needs korvex_module, NumPy,
trimesh and g++. Sizes are small by default; a full run is for example
  python bench/bench_vs_libigl.py --queries 1000000 --repeats 2
Timings are best and worst of --repeats interleaved runs; a shared machine makes them noisy.
"""
import argparse
import ctypes
import importlib
import importlib.metadata
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

THREADS = len(os.sched_getaffinity(0))  # one CPU device worker per usable core; libigl and OpenMP as many
os.environ["IGL_NUM_THREADS"] = str(THREADS)
os.environ["OMP_NUM_THREADS"] = str(THREADS)
os.environ.setdefault("OMP_WAIT_POLICY", "passive")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REAL_MESHES = ["elephant", "fandisk", "camel", "armadillo", "bunny00"]
LIBIGL_BETA = 2.0
EXPANSION_ORDER = 2
KINDS = ("triangles", "points")

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from installed import import_or_install  # noqa: E402

igl = import_or_install("igl", "libigl")
trimesh = import_or_install("trimesh", "trimesh")
import korvex_module  # noqa: E402  (after the thread settings above)


# ---- surfaces and queries -------------------------------------------------------------------------------------

def normalized(mesh):
    """The mesh centred on its box and scaled to a longest side of 1."""
    lo, hi = mesh.bounds
    mesh = mesh.copy()
    mesh.apply_translation(-(lo + hi) / 2)
    mesh.apply_scale(1.0 / float(np.max(hi - lo)))
    return mesh


def bumpy_torus(triangles):
    """A closed, outward-oriented torus of about `triangles` triangles with a wavy tube."""
    nu = max(3, int(round(np.sqrt(triangles))))
    nv = max(3, int(round(triangles / (2 * nu))))
    u, v = np.meshgrid(np.linspace(0, 2 * np.pi, nu, endpoint=False), np.linspace(0, 2 * np.pi, nv, endpoint=False),
                       indexing="ij")
    tube = 0.12 * (1 + 0.15 * np.sin(7 * u) * np.sin(5 * v))
    ring = 0.35 + tube * np.cos(v)
    vertices = np.stack([ring * np.cos(u), ring * np.sin(u), tube * np.sin(v)], axis=-1).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(nu), np.arange(nv), indexing="ij")
    a, b = i * nv + j, ((i + 1) % nu) * nv + j
    c, d = ((i + 1) % nu) * nv + (j + 1) % nv, i * nv + (j + 1) % nv
    faces = np.concatenate([np.stack([a, b, c], -1).reshape(-1, 3), np.stack([a, c, d], -1).reshape(-1, 3)])
    mesh = trimesh.Trimesh(vertices, faces, process=False)
    if mesh.volume < 0:
        mesh.invert()
    return mesh


def load_meshes(args):
    meshes = []
    for name in args.meshes:
        path = os.path.join(ROOT, "tests", "data", "meshes", name + ".off")
        if not os.path.exists(path):
            print(f"skipping {name}: {path} is missing (scripts/fetch_test_data.sh provides it)")
            continue
        meshes.append((name, trimesh.load(path, process=False, force="mesh")))
    if args.generated > 0:
        meshes.append((f"torus {args.generated / 1e6:g}M", bumpy_torus(args.generated)))
    return [(name, mesh if args.keep_units else normalized(mesh)) for name, mesh in meshes]


def query_sets(mesh, count, rng):
    """Uniform queries in the box padded by 10 % per side, and surface samples moved along their face normal
    by a normal offset of 1 % of the box diagonal."""
    lo, hi = mesh.bounds
    pad = 0.1 * (hi - lo)
    uniform = rng.uniform(lo - pad, hi + pad, size=(count, 3))
    points, faces = trimesh.sample.sample_surface(mesh, count, seed=rng)
    offset = rng.normal(0.0, 0.01 * np.linalg.norm(hi - lo), size=(count, 1))
    near = points + offset * mesh.face_normals[faces]
    return {"uniform": uniform, "near-surface": near}


def sampled_points(mesh, count, rng):
    """`count` area-weighted samples with their face's unit normal and an equal share of the area."""
    points, faces = trimesh.sample.sample_surface(mesh, count, seed=rng)
    return points, mesh.face_normals[faces], np.full(count, mesh.area / count)


# ---- the two libraries behind one interface -------------------------------------------------------------------

def f32(a):
    return np.ascontiguousarray(a, dtype=np.float32)


def f64(a):
    return np.ascontiguousarray(a, dtype=np.float64)


class Korvex:
    name = "korvex"

    def __init__(self, surface):
        self.kind, self.arrays = surface["kind"], surface["korvex"]
        self.epsilon = 0.0 if self.kind == "points" else -1.0

    def build(self):
        if self.kind == "mesh":
            vertices, indices = self.arrays
            self.engine = korvex_module.KorvexEngine(vertices=vertices, triangle_indices=indices)
        else:
            points, scaled_normals = self.arrays
            self.engine = korvex_module.KorvexEngine(points=points, normals=scaled_normals)

    def compute(self, queries, beta):
        return np.from_dlpack(self.engine.compute(queries, beta=beta, epsilon=self.epsilon))

    def brute_force(self, queries):
        return np.from_dlpack(self.engine.brute_force(queries, epsilon=self.epsilon))


class Libigl:
    name = "libigl"

    def __init__(self, surface):
        self.kind, self.arrays = surface["kind"], surface["libigl"]

    def build(self):
        if self.kind == "mesh":
            self.bvh = igl.FastWindingNumberBVH()
            self.bvh.init(*self.arrays, EXPANSION_ORDER)
        else:
            points, normals, areas = self.arrays
            point_indices, children, _, _ = igl.octree(points)
            centers, radii, coefficients = igl.fast_winding_number_precompute(points, normals, areas, point_indices,
                                                                              children, EXPANSION_ORDER)
            self.octree = (point_indices, children, centers, radii, coefficients)

    def compute(self, queries, beta):
        if self.kind == "mesh":
            return self.bvh.winding_number(queries, beta)
        return igl.fast_winding_number(*self.arrays, *self.octree, queries, beta)


class ScalarLoop:
    """bench/scalar_winding_loop.cpp, built here as a shared library for this machine, without vectorisation."""

    def __init__(self, build_dir):
        source = os.path.join(ROOT, "bench", "scalar_winding_loop.cpp")
        library = os.path.join(build_dir, "libscalar_winding_loop.so")
        subprocess.check_call(["g++", "-O2", "-march=native", "-fno-tree-vectorize", "-ffp-contract=off", "-fopenmp",
                               "-shared", "-fPIC", source, "-o", library])
        self.lib = ctypes.CDLL(library)

    def run(self, surface, queries):
        out = np.empty(len(queries), dtype=np.float32)
        pointer = lambda a: a.ctypes.data_as(ctypes.c_void_p)  # noqa: E731
        q = (pointer(queries), ctypes.c_int64(len(queries)), pointer(out))
        if surface["kind"] == "mesh":
            soup = surface["soup"]
            self.lib.scalar_triangle_winding_numbers(pointer(soup), ctypes.c_int64(len(soup)), *q)
        else:
            points, scaled_normals = surface["korvex"]
            self.lib.scalar_point_winding_numbers(pointer(points), pointer(scaled_normals),
                                                  ctypes.c_int64(len(points)), *q)
        return out


def surfaces(args, rng):
    for name, mesh in load_meshes(args):
        vertices, faces = np.asarray(mesh.vertices), np.asarray(mesh.faces)
        if "triangles" in args.kinds:
            yield {"name": name, "kind": "mesh", "count": len(faces), "mesh": mesh,
                   "korvex": (f32(vertices), np.ascontiguousarray(faces, dtype=np.uint32)),
                   "libigl": (f64(vertices), np.ascontiguousarray(faces, dtype=np.int64)),
                   "soup": f32(vertices[faces].reshape(-1, 9))}
        if "points" in args.kinds and args.points:
            count = min(int(round(args.points * len(faces))), args.max_points)
            points, normals, areas = sampled_points(mesh, count, rng)
            yield {"name": f"{name} points", "kind": "points", "count": count, "mesh": mesh,
                   "korvex": (f32(points), f32(normals * areas[:, None])),
                   "libigl": (f64(points), f64(normals), f64(areas))}


# ---- measuring ------------------------------------------------------------------------------------------------

def timed(run):
    start = time.perf_counter()
    result = run()
    return time.perf_counter() - start, result


def interleaved(runs, repeats):
    """Seconds of each named run over `repeats` rounds, the runs of a round one after another; and each run's
    last result."""
    seconds = {name: [] for name in runs}
    results = {}
    for _ in range(repeats):
        for name, run in runs.items():
            t, results[name] = timed(run)
            seconds[name].append(t)
    return seconds, results


def float64_winding_numbers(surface, queries):
    """Float64 reference written independently of both libraries (chunked over queries)."""
    q = f64(queries)[:, None, :]
    if surface["kind"] == "mesh":
        t = f64(surface["soup"]).reshape(1, -1, 3, 3)
        a, b, c = t[:, :, 0] - q, t[:, :, 1] - q, t[:, :, 2] - q
        la, lb, lc = (np.linalg.norm(v, axis=-1) for v in (a, b, c))
        det = np.einsum("qni,qni->qn", a, np.cross(b, c))
        dot = lambda u, v: np.einsum("qni,qni->qn", u, v)  # noqa: E731
        denom = la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la
        return np.arctan2(det, denom).sum(axis=1) / (2 * np.pi)
    points, scaled_normals = (f64(x)[None] for x in surface["korvex"])
    d = points - q
    r = np.linalg.norm(d, axis=-1)
    return (np.einsum("qni,qni->qn", d, scaled_normals) / (4 * np.pi * r**3)).sum(axis=1)


def reference_check(surface, korvex, queries):
    """Largest difference between brute_force and the float64 reference on a few queries."""
    chunk = max(1, int(2e6 // surface["count"]))
    exact = np.concatenate([float64_winding_numbers(surface, queries[i:i + chunk])
                            for i in range(0, len(queries), chunk)])
    return float(np.max(np.abs(korvex.brute_force(f32(queries)) - exact)))


def errors(values, exact):
    e = np.abs(np.asarray(values, dtype=np.float64)[:len(exact)] - exact)
    return float(e.mean()), float(e.max())


# ---- reporting ------------------------------------------------------------------------------------------------

def rate_range(count, seconds):
    return f"{count / max(seconds):.2e}-{count / min(seconds):.2e}"


def ratio_range(numerator_count, numerator_seconds, denominator_count, denominator_seconds):
    """Range of the throughput ratio, worst against best and best against worst."""
    low = (numerator_count / max(numerator_seconds)) / (denominator_count / min(denominator_seconds))
    high = (numerator_count / min(numerator_seconds)) / (denominator_count / max(denominator_seconds))
    return f"{low:.3g}-{high:.3g}x"


def measure_surface(surface, args, rng, scalar):
    korvex, libigl = Korvex(surface), Libigl(surface)
    print(f"\n== {surface['name']}: {surface['count']} {'triangles' if surface['kind'] == 'mesh' else 'points'}")
    build, _ = interleaved({"korvex": korvex.build, "libigl": libigl.build}, args.repeats)
    print(f"  build      korvex {min(build['korvex']):.3f}-{max(build['korvex']):.3f} s   "
          f"libigl {min(build['libigl']):.3f}-{max(build['libigl']):.3f} s   "
          f"korvex speed {ratio_range(1, build['korvex'], 1, build['libigl'])} libigl's")
    summary = {"surface": surface["name"], "build": ratio_range(1, build["korvex"], 1, build["libigl"])}

    sets = query_sets(surface["mesh"], args.queries, rng)
    sample = min(args.reference_queries, args.queries)
    check = reference_check(surface, korvex, sets["uniform"][:args.check_queries])
    print(f"  reference: brute_force on the first {sample} queries of each set "
          f"(within {check:.1e} of float64 on {min(args.check_queries, sample)})")
    for set_name, queries in sets.items():
        summary[set_name] = measure_queries(korvex, libigl, set_name, queries, sample, args)

    bf_queries = sets["uniform"][:args.brute_force_queries]
    q32 = f32(bf_queries)
    seconds, results = interleaved({"korvex": lambda: korvex.brute_force(q32),
                                    "scalar": lambda: scalar.run(surface, q32)}, args.repeats)
    pairs = len(bf_queries) * surface["count"]
    difference = float(np.max(np.abs(results["korvex"] - results["scalar"])))
    print(f"  brute force ({len(bf_queries)} queries): korvex {rate_range(pairs, seconds['korvex'])} pairs/s   "
          f"scalar loop {rate_range(pairs, seconds['scalar'])} pairs/s   "
          f"korvex {ratio_range(pairs, seconds['korvex'], pairs, seconds['scalar'])}   max difference {difference:.1e}")
    summary["brute force"] = ratio_range(pairs, seconds["korvex"], pairs, seconds["scalar"])
    return summary


def measure_queries(korvex, libigl, set_name, queries, sample, args):
    q32, q64 = f32(queries), f64(queries)
    exact = korvex.brute_force(q32[:sample]).astype(np.float64)
    runs = {"libigl": lambda: libigl.compute(q64, LIBIGL_BETA)}
    runs.update({beta: (lambda b=beta: korvex.compute(q32, b)) for beta in args.betas})
    seconds, results = interleaved(runs, args.repeats)
    n = len(queries)
    igl_mean, igl_max = errors(results["libigl"], exact)
    print(f"  {set_name} ({n} queries)\n    {'':8} {'beta':>5} {'queries/s':>19} {'mean error':>11} {'max error':>10}")
    print(f"    {'libigl':8} {LIBIGL_BETA:5.2f} {rate_range(n, seconds['libigl']):>19} {igl_mean:11.2e} {igl_max:10.2e}")
    matching = None
    for beta in args.betas:
        mean, worst = errors(results[beta], exact)
        ratio = ratio_range(n, seconds[beta], n, seconds["libigl"])
        print(f"    {'korvex':8} {beta:5.2f} {rate_range(n, seconds[beta]):>19} {mean:11.2e} {worst:10.2e}   {ratio}")
        if matching is None and mean <= igl_mean:
            matching = (beta, ratio)
    if matching is None:
        print(f"    no beta of the sweep reaches libigl's mean error")
        return "-"
    print(f"    at beta {matching[0]:g} (mean error no larger than libigl's): korvex {matching[1]} libigl's speed")
    return f"{matching[1]} (beta {matching[0]:g})"


def warm_up():
    """Starts the CPU device (worker threads, fiber stacks) and libigl's threads before anything is timed."""
    rng = np.random.default_rng(0)
    engine = korvex_module.KorvexEngine(f32(rng.normal(size=(4096, 3, 3))))
    queries = f32(rng.normal(size=(4096, 3)))
    engine.compute(queries)
    engine.brute_force(queries)
    bvh = igl.FastWindingNumberBVH()
    bvh.init(f64(rng.normal(size=(300, 3))), rng.integers(0, 300, size=(4096, 3)), EXPANSION_ORDER)
    bvh.winding_number(f64(queries), LIBIGL_BETA)


def kinds(text):
    chosen = [k for k in text.split(",") if k]
    unknown = sorted(set(chosen) - set(KINDS))
    if unknown or not chosen:
        raise argparse.ArgumentTypeError(f"kinds are {', '.join(KINDS)}; got {text!r}")
    return chosen


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--meshes", type=lambda s: [m for m in s.split(",") if m], default=REAL_MESHES,
                        help="comma-separated names from tests/data/meshes")
    parser.add_argument("--generated", type=int, default=1_000_000, help="triangles of the generated torus (0: none)")
    parser.add_argument("--kinds", type=kinds, default=list(KINDS),
                        help="comma-separated surface kinds to measure: triangles (the meshes), points (their "
                             "sampled point clouds)")
    parser.add_argument("--points", type=float, default=1.0,
                        help="points sampled per triangle of each mesh for its point cloud (0: no point clouds)")
    parser.add_argument("--max-points", type=int, default=100_000,
                        help="largest point cloud (libigl's octree from Python holds about 33 KB per point)")
    parser.add_argument("--queries", type=int, default=20_000, help="queries of each set")
    parser.add_argument("--betas", type=lambda s: [float(b) for b in s.split(",")], default=[1.5, 1.75, 2.0, 2.3, 3.0],
                        help="korvex betas, comma-separated")
    parser.add_argument("--reference-queries", type=int, default=2000,
                        help="queries of each set whose errors are measured against brute_force")
    parser.add_argument("--check-queries", type=int, default=20,
                        help="queries on which brute_force is checked against float64")
    parser.add_argument("--brute-force-queries", type=int, default=2000)
    parser.add_argument("--repeats", type=int, default=2, help="interleaved runs of each measurement")
    parser.add_argument("--keep-units", action="store_true", help="use the meshes as they are, not normalised")
    parser.add_argument("--seed", type=int, default=13)
    args = parser.parse_args()

    rng = np.random.default_rng(args.seed)
    print(f"korvex_module from {korvex_module.__file__}\nlibigl {importlib.metadata.version('libigl')}, "
          f"threads {THREADS} (CPU device workers, IGL_NUM_THREADS, OMP_NUM_THREADS), "
          f"load average {os.getloadavg()[0]:.1f}")
    warm_up()
    with tempfile.TemporaryDirectory() as build_dir:
        scalar = ScalarLoop(build_dir)
        summaries = [measure_surface(surface, args, rng, scalar) for surface in surfaces(args, rng)]
    print("\nkorvex's speed over libigl's (build; compute at the first beta matching libigl's mean error) "
          "and over the scalar loop (brute force)")
    columns = ["surface", "build", "uniform", "near-surface", "brute force"]
    widths = [max(len(c), *(len(s[c]) for s in summaries)) for c in columns]
    for row in [dict(zip(columns, columns))] + summaries:
        print("  " + "  ".join(row[c].ljust(w) for c, w in zip(columns, widths)))


if __name__ == "__main__":
    main()
