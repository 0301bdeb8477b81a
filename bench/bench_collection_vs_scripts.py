#!/usr/bin/env python3
"""Meshes per minute of `korvex sample` against the plain scripts users write for the same job, in 1 and N
processes, and how right their labels are.

The scripts are the Occupancy-Networks recipe: per mesh, load it with trimesh, normalize it into the unit cube,
draw half the points uniformly in the padded cube and half near the surface (surface samples plus noise), label
them, write points.npz. "trimesh" labels with `Trimesh.contains` (Embree's ray tests when embreex is installed,
which this benchmark installs), "libigl" with `igl.fast_winding_number(V, F, Q) > 0.5`; their N-process form is a
multiprocessing Pool (fork). Each configuration runs as a new process, in turn, on the same directory.

Collections: the meshes of CGAL's data (Debian's libcgal-demo, data/meshes: OFF, PLY and STL files, some open,
some polygonal) and large meshes (ten of them subdivided by trimesh to 100k-500k triangles, as binary PLY).
Agreement: on a subset of every written file's points, the labels against a double-precision reference,
`igl.winding_number(V, F, Q) > 0.5` (exact, O(triangles) per point).

    python3 bench/bench_collection_vs_scripts.py [--points 100000] [--processes 1 15] [--repeat 3]
                                                 [--collections cgal large]

The tools run in turn, repeatedly (the machine may be shared): each row gives the range of its runs.

Installs libigl and embreex from PyPI when they are missing (the benchmark's own needs, not the package's).
"""

import argparse
import glob
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import tempfile
import textwrap
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from installed import import_or_install  # noqa: E402

CGAL_ARCHIVE = pathlib.Path("/usr/share/doc/libcgal-dev/data.tar.gz")
LARGE_SOURCES = ("armadillo", "bunny00", "camel", "elephant", "fandisk", "cow", "dino", "homer", "elk", "knot1")
LARGE_TRIANGLES = 100_000
REFERENCE_POINTS = {"cgal": 2000, "large": 500}  # points per file judged against the reference


# The script a user writes: one function per mesh, a loop or a Pool over the files. {label} is the labelling line.
SCRIPT = textwrap.dedent('''
    import hashlib, multiprocessing, pathlib, sys, time
    import numpy as np, trimesh
    {imports}

    def label(mesh, points):
        {label}

    def one(arguments):
        source, out, count = arguments
        try:
            mesh = trimesh.load(source, force="mesh")
            low, high = mesh.bounds
            loc, scale = (low + high) / 2, float(np.max(high - low))
            mesh.apply_translation(-loc)
            mesh.apply_scale(1 / scale)
            seed = int.from_bytes(hashlib.sha256(source.encode()).digest()[:8], "little")
            generator = np.random.default_rng(seed)
            uniform = 1.1 * (generator.random((count // 2, 3)) - 0.5)
            surface, _ = trimesh.sample.sample_surface(mesh, count - count // 2, seed=generator)
            points = np.concatenate([uniform, surface + 0.01 * generator.standard_normal(surface.shape)])
            points = points.astype(np.float32)
            occupancies = np.packbits(label(mesh, points))
            target = pathlib.Path(out)
            target.mkdir(parents=True, exist_ok=True)
            np.savez(target / "points.npz", points=points, occupancies=occupancies, loc=loc, scale=scale)
            return True
        except Exception as error:
            print(f"{{source}}: {{type(error).__name__}}: {{error}}", file=sys.stderr)
            return False

    if __name__ == "__main__":
        meshes, out, count, processes = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), int(sys.argv[3]), \\
            int(sys.argv[4])
        jobs = [(str(p), str(out / p.relative_to(meshes)), count)
                for p in sorted(meshes.rglob("*")) if p.suffix.lower() in (".off", ".ply", ".stl", ".obj")]
        if processes == 1:
            done = sum(map(one, jobs))
        else:
            with multiprocessing.Pool(processes) as pool:
                done = sum(pool.imap_unordered(one, jobs))
        print(done)
''')

SCRIPTS = {
    "trimesh": SCRIPT.format(imports="", label="return mesh.contains(points)"),
    "libigl": SCRIPT.format(imports="import igl", label="return igl.fast_winding_number(np.asarray(mesh.vertices, "
                                                         "np.float64), np.asarray(mesh.faces, np.int64), "
                                                         "points.astype(np.float64)) > 0.5"),
}


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--points", type=int, default=100_000)
    parser.add_argument("--processes", type=int, nargs="+", default=[1, os.cpu_count() or 1])
    parser.add_argument("--collections", nargs="+", default=["cgal", "large"], choices=["cgal", "large"])
    parser.add_argument("--tools", nargs="+", default=["korvex", "trimesh", "libigl"],
                        choices=["korvex", "trimesh", "libigl"])
    parser.add_argument("--repeat", type=int, default=3, help="runs of each configuration, in turn")
    parser.add_argument("--keep", type=pathlib.Path, help="a directory to keep the meshes and outputs in")
    return parser.parse_args()


def cgal_meshes(root):
    if not CGAL_ARCHIVE.exists():
        raise SystemExit(f"{CGAL_ARCHIVE} is missing: apt-get install libcgal-demo")
    with tarfile.open(CGAL_ARCHIVE) as archive:
        members = [m for m in archive.getmembers() if m.isfile() and m.name.startswith("data/meshes/")
                   and pathlib.PurePath(m.name).suffix.lower() in (".off", ".ply", ".stl", ".obj")]
        for member in members:
            member.name = pathlib.PurePath(member.name).name
            archive.extract(member, root, filter="data")
    return root


def large_meshes(cgal_root, root):
    import trimesh

    root.mkdir(parents=True, exist_ok=True)
    for name in LARGE_SOURCES:
        mesh = trimesh.load(cgal_root / f"{name}.off", force="mesh", process=False)
        while len(mesh.faces) < LARGE_TRIANGLES:
            mesh = mesh.subdivide()
        mesh.export(root / f"{name}.ply")
    return root


def timed(command):
    start = time.perf_counter()
    finished = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return time.perf_counter() - start, finished


def run_korvex(meshes, out, points, processes):
    command = [sys.executable, "-m", "korvex", "sample", str(meshes), "--out", str(out), "--points", str(points),
               "--overwrite", "--no-progress", "--workers", str(processes)]
    seconds, finished = timed(command)
    if finished.returncode not in (0, 1):
        raise SystemExit(f"korvex sample failed ({finished.returncode}):\n{finished.stderr[-2000:]}")
    return seconds, len(list(out.rglob("points.npz")))


def run_script(tool, script_dir, meshes, out, points, processes):
    script = script_dir / f"occupancy_{tool}.py"
    script.write_text(SCRIPTS[tool])
    seconds, finished = timed([sys.executable, str(script), str(meshes), str(out), str(points), str(processes)])
    if finished.returncode != 0:
        raise SystemExit(f"the {tool} script failed:\n{finished.stderr[-2000:]}")
    return seconds, len(list(out.rglob("points.npz")))


def agreement(meshes, out, count):
    """(wrong labels, judged labels, files judged) of every points.npz under `out` against igl.winding_number."""
    import igl

    from korvex.sampling import load_mesh, read_points_file

    wrong = judged = files = 0
    generator = np.random.default_rng(0)
    for path in sorted(out.rglob("points.npz")):
        relative = path.parent.relative_to(out).as_posix()
        source = meshes / relative  # a name with its suffix (the scripts', korvex's on a collision), or without
        mesh = load_mesh(source if source.is_file() else next(meshes.glob(f"{glob.escape(relative)}.*")))
        arrays = read_points_file(path)
        picked = generator.choice(len(arrays["points"]), size=min(count, len(arrays["points"])), replace=False)
        # The reference at the stored points, in the frame the tool normalized the mesh into.
        vertices = (np.asarray(mesh.vertices, np.float64) - arrays["loc"]) / arrays["scale"]
        reference = igl.winding_number(vertices, np.asarray(mesh.faces, np.int64),
                                       arrays["points"][picked].astype(np.float64)) > 0.5
        wrong += int(np.count_nonzero(reference != arrays["occupancies"][picked]))
        judged += len(picked)
        files += 1
    return wrong, judged, files


def main():
    args = parse_arguments()
    import_or_install("igl", "libigl")
    import_or_install("embreex", "embreex")
    os.environ.setdefault("OMP_WAIT_POLICY", "passive")
    with tempfile.TemporaryDirectory(prefix="korvex-bench-collection-") as temporary:
        root = args.keep or pathlib.Path(temporary)
        cgal = cgal_meshes(root / "meshes" / "cgal")
        collections = {"cgal": cgal}
        if "large" in args.collections:
            collections["large"] = large_meshes(cgal, root / "meshes" / "large")
        print(f"{os.cpu_count()} cores, {args.points} points per mesh, {args.repeat} runs of each configuration in "
              f"turn, load average {os.getloadavg()[0]:.1f}")
        print(f"{'collection':<11}{'tool':<9}{'processes':>10}{'meshes':>8}{'meshes/min':>18}{'x trimesh':>15}"
              f"{'wrong labels':>26}")
        for collection in args.collections:
            meshes = collections[collection]
            rates, rows = {}, {}
            for run in range(args.repeat):
                for processes in args.processes:
                    for tool in args.tools:
                        out = root / "out" / collection / f"{tool}_{processes}"
                        shutil.rmtree(out, ignore_errors=True)
                        if tool == "korvex":
                            seconds, done = run_korvex(meshes, out, args.points, processes)
                        else:
                            seconds, done = run_script(tool, root, meshes, out, args.points, processes)
                        rates.setdefault((tool, processes), []).append(60.0 * done / seconds)
                        if run == 0:
                            rows[(tool, processes)] = (done, agreement(meshes, out, REFERENCE_POINTS[collection]))
            for (tool, processes), (done, (wrong, judged, _)) in rows.items():
                low, high = min(rates[(tool, processes)]), max(rates[(tool, processes)])
                # Each run against the trimesh script's run just before or after it, at the same process count.
                ratios = [rate / other for rate, other in zip(rates[(tool, processes)],
                                                              rates.get(("trimesh", processes), []))]
                ratio = f"{min(ratios):5.2f} to {max(ratios):<5.2f}" if ratios else ""
                print(f"{collection:<11}{tool:<9}{processes:>10}{done:>8}{low:>9.0f} to {high:<6.0f}{ratio:>15}"
                      f"{wrong:>9} of {judged:<7} ({100.0 * wrong / max(judged, 1):.3f} %)", flush=True)
        print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
