#!/usr/bin/env python3
"""Build time of korvex_module against libigl's FastWindingNumberBVH init, side by side in one process (a
benchmark, not a test).

For each triangle surface, from about 100 to about 1M triangles, it times in interleaved rounds:
  - korvex from the indexed mesh: KorvexEngine(vertices=..., triangle_indices=...);
  - korvex from the triangle soup: KorvexEngine(triangles) on the (N, 3, 3) corners;
  - korvex from as many points: KorvexEngine(points, normals) on the face centroids and area-scaled normals;
  - libigl: FastWindingNumberBVH().init(V, F, 2), the order-2 expansions korvex builds too;
and prints the best and worst of --repeats rounds in milliseconds, and the range of libigl's time over korvex's
(above 1: korvex builds faster). Surfaces: icospheres of 80 to 1.3M triangles (trimesh's subdivided icosahedron)
and the real meshes of tests/data (scripts/fetch_test_data.sh), each centred and scaled to a longest side of 1.

Set-up: installs libigl from PyPI into the running environment if it is missing (as bench_vs_libigl.py does);
needs korvex_module, NumPy and trimesh. For example
  python bench/bench_build_vs_libigl.py --repeats 7
A shared machine makes the timings noisy: compare the ranges, not single figures.
"""
import argparse
import os

import numpy as np

from bench_vs_libigl import EXPANSION_ORDER, REAL_MESHES, ROOT, THREADS, f32, f64, igl, interleaved, normalized, trimesh
import korvex_module
from korvex._engine_output import engine_lines_hidden

ICOSPHERE_SUBDIVISIONS = range(1, 9)  # 80, 320, ..., 1310720 triangles


def surfaces(args):
    found = [(f"icosphere {20 * 4 ** s}", trimesh.creation.icosphere(subdivisions=s)) for s in args.subdivisions]
    for name in args.meshes:
        path = os.path.join(ROOT, "tests", "data", "meshes", name + ".off")
        if os.path.exists(path):
            found.append((name, normalized(trimesh.load(path, process=False, force="mesh"))))
        else:
            print(f"skipping {name}: {path} is missing (scripts/fetch_test_data.sh provides it)")
    return found


def builds(mesh):
    """The timed builds of one mesh, each keeping its result alive until the next round."""
    vertices, faces = f32(mesh.vertices), np.ascontiguousarray(mesh.faces, dtype=np.int32)
    corners = f32(mesh.vertices[mesh.faces])
    centroids, scaled_normals = f32(mesh.triangles_center), f32(mesh.face_normals * mesh.area_faces[:, None])
    igl_vertices, igl_faces = f64(mesh.vertices), np.ascontiguousarray(mesh.faces, dtype=np.int64)

    def libigl():
        bvh = igl.FastWindingNumberBVH()
        bvh.init(igl_vertices, igl_faces, EXPANSION_ORDER)
        return bvh

    return {
        "korvex mesh": lambda: korvex_module.KorvexEngine(vertices=vertices, triangle_indices=faces),
        "korvex soup": lambda: korvex_module.KorvexEngine(corners),
        "korvex points": lambda: korvex_module.KorvexEngine(points=centroids, normals=scaled_normals),
        "libigl": libigl,
    }


def milliseconds(seconds):
    return f"{1e3 * min(seconds):.3g}-{1e3 * max(seconds):.3g}"


def speedup(libigl_seconds, korvex_seconds):
    """libigl's time over korvex's: worst against best, best against worst."""
    return f"{min(libigl_seconds) / max(korvex_seconds):.3g}-{max(libigl_seconds) / min(korvex_seconds):.3g}x"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=5, help="interleaved rounds per surface (default 5)")
    parser.add_argument("--subdivisions", type=lambda s: [int(v) for v in s.split(",") if v],
                        default=list(ICOSPHERE_SUBDIVISIONS), help="icosphere subdivision levels (default 1-8)")
    parser.add_argument("--meshes", type=lambda s: [m for m in s.split(",") if m], default=REAL_MESHES,
                        help="real meshes of tests/data/meshes (comma-separated; empty for none)")
    args = parser.parse_args()
    print(f"threads {THREADS}, OMP_WAIT_POLICY={os.environ['OMP_WAIT_POLICY']}, {args.repeats} rounds, "
          "best-worst build times in ms")
    with engine_lines_hidden():
        for run in builds(trimesh.creation.icosphere(subdivisions=3)).values():
            run()  # starts the CPU device's workers and the thread pools before anything is timed
    korvex_builds = ("korvex mesh", "korvex soup", "korvex points")
    columns = ("surface", "triangles", *korvex_builds, "libigl", *(f"libigl/{name}" for name in korvex_builds))
    print("  ".join(f"{c:>18}" for c in columns))
    for name, mesh in surfaces(args):
        with engine_lines_hidden():
            seconds, _ = interleaved(builds(mesh), args.repeats)
        row = (name, str(len(mesh.faces)), *(milliseconds(seconds[k]) for k in korvex_builds),
               milliseconds(seconds["libigl"]), *(speedup(seconds["libigl"], seconds[k]) for k in korvex_builds))
        print("  ".join(f"{c:>18}" for c in row), flush=True)


if __name__ == "__main__":
    main()
