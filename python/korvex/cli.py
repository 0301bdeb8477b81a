"""The `korvex` command: occupancy samples for whole mesh collections, grids of the winding-number field, and
what a mesh and its tree look like.

    korvex sample MESH_OR_DIR_OR_MANIFEST... --out DIR [--workers N | --ray [ADDRESS]]
    korvex grid MESH (--resolution R [--cubic] | --spacing H) --out FILE.npy [--mesh OUT] [--picture OUT.png]
    korvex info MESH...
    korvex reconstruct CLOUD --out MESH [--resolution R]

Exit status: 0 when nothing failed, 1 when some mesh failed, 2 for unusable arguments (an output directory
that another run is writing to among them), 130 when interrupted.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import pathlib
import sys
import time
from typing import Optional, Sequence

# Nothing the command does needs NumPy's or SciPy's threaded OpenBLAS, whose pools (one thread per core each) spin
# for about a second of CPU time when they start, taking the cores from the engine's workers: one thread, unless
# the caller chose. Set before NumPy is first imported (below).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from .collection import InputError, collect  # noqa: E402
from .output_directory import LOG_NAME, RUN_FILE_NAMES, UnusableOutput, run_lock  # noqa: E402
from .runner import RayMissing, RayUnreachable  # noqa: E402
from .sampling import SamplingOptions  # noqa: E402
from .summary import RunLog, Tally  # noqa: E402

EXIT_FAILED, EXIT_USAGE, EXIT_INTERRUPTED = 1, 2, 130


# The largest padding and noise, in units of the mesh's size, that the command takes: beyond it the samples say
# nothing about the mesh, and float32 coordinates soon overflow.
MAX_RELATIVE_SIZE = 1000.0


def _int_at_least(minimum: int):
    """An argument type: a whole number of at least `minimum`."""
    def parse(text: str) -> int:
        value = int(text)
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}, not {value}")
        return value

    parse.__name__ = "int"  # argparse names the type in its messages
    return parse


_positive_int = _int_at_least(1)
_non_negative_int = _int_at_least(0)


def _finite(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a number, not {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be a finite number, not {text}")
    return value


def _fraction(text: str) -> float:
    value = _finite(text)
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"must lie in [0, 1], not {value}")
    return value


def _positive_float(text: str) -> float:
    value = _finite(text)
    if not value > 0.0:
        raise argparse.ArgumentTypeError(f"must be a positive number, not {text}")
    return value


def _npy_path(text: str) -> pathlib.Path:
    path = pathlib.Path(text)
    if path.suffix != ".npy":
        raise argparse.ArgumentTypeError(f"must be a .npy file name, not {text}")
    return path


def _relative_size(text: str) -> float:
    value = _finite(text)
    if not 0.0 <= value <= MAX_RELATIVE_SIZE:
        raise argparse.ArgumentTypeError(f"must lie in [0, {MAX_RELATIVE_SIZE:g}], not {text}")
    return value


def _add_keep_orientation(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--keep-orientation", action="store_true",
                        help="use the faces as given; by default they are welded and oriented: made to agree across "
                             "edges, closed pieces outward (cavities kept), open pieces as the winding number "
                             "prefers")


def _add_sample_parser(commands) -> None:
    parser = commands.add_parser(
        "sample", help="occupancy samples (points.npz) for meshes, directories of meshes and manifests",
        description="For each mesh: normalize it into the unit cube (loc, scale recorded), draw uniform points in "
                    "the padded cube and points near the surface, and write their occupancy from winding numbers "
                    "to OUT/<name>/points.npz. Existing outputs are skipped unless --overwrite.")
    parser.add_argument("inputs", nargs="+", type=pathlib.Path, metavar="MESH_OR_DIR_OR_MANIFEST",
                        help="mesh files, directories searched for mesh files, or manifests (.txt/.lst: one mesh "
                             "path per line, relative to the manifest)")
    parser.add_argument("--out", required=True, type=pathlib.Path, help="output directory")
    parser.add_argument("--points", type=_positive_int, default=100_000, help="points per mesh (default 100000)")
    parser.add_argument("--uniform-ratio", type=_fraction, default=0.5,
                        help="fraction of the points drawn uniformly in the padded cube; the others lie near the "
                             "surface (default 0.5)")
    parser.add_argument("--sigma", type=_relative_size, default=0.01,
                        help="standard deviation of the noise added to surface samples, in units of the "
                             "normalized mesh, at most 1000 (default 0.01)")
    parser.add_argument("--padding", type=_relative_size, default=0.1,
                        help="padding of the unit cube of uniform points: side 1 + padding, at most 1000 "
                             "(default 0.1)")
    parser.add_argument("--threshold", type=_finite, default=0.5, help="winding number above which a point is "
                                                                      "inside (default 0.5)")
    parser.add_argument("--absolute", action="store_true",
                        help="inside where |winding number| > threshold (soups of inconsistent orientation)")
    _add_keep_orientation(parser)
    parser.add_argument("--winding-numbers", action="store_true",
                        help="also store the raw winding numbers (array winding_numbers), by the cheaper of the "
                             "exact method and the approximation")
    parser.add_argument("--float16", action="store_true", help="store points as float16 (occupancy is computed "
                                                                "at the stored points)")
    parser.add_argument("--sdf", action="store_true",
                        help="also write sdf.npz: the points with their signed distances in the normalized frame, "
                             "DeepSDF's layout (pos and neg: rows x, y, z, sdf; negative inside)")
    parser.add_argument("--pointcloud", action="store_true",
                        help="also write pointcloud.npz: --points points on the surface with outward unit normals, "
                             "the Occupancy Networks layout (points, normals, loc, scale)")
    parser.add_argument("--seed", type=_non_negative_int, default=0,
                        help="seed of the run; each mesh's draws are seeded by it and the mesh's name (default 0)")
    parser.add_argument("--overwrite", action="store_true", help="redo meshes whose output exists")
    parser.add_argument("--workers", type=_positive_int, default=None,
                        help="meshes processed at once in local processes (default 1); with --ray and no "
                             "address, the CPUs of the local Ray cluster")
    parser.add_argument("--ray", nargs="?", const="", default=None, metavar="ADDRESS",
                        help="run on a Ray cluster: at ADDRESS, or without one a new local cluster (or the one "
                             "RAY_ADDRESS names). Needs pip install 'korvex[ray]'. OUT must be a path that every "
                             "node sees.")
    parser.add_argument("--ray-timeout", type=_positive_float, default=30.0, metavar="SECONDS",
                        help="seconds to wait for the Ray cluster at ADDRESS before giving up (default 30)")
    parser.add_argument("--no-progress", action="store_true", help="no progress bars")
    parser.set_defaults(command=_sample)


def _add_grid_parser(commands) -> None:
    parser = commands.add_parser(
        "grid", help="the winding-number field of a mesh on a grid (.npy), its iso-surface and a picture",
        description="Evaluates the winding number of MESH on a grid over its padded bounding box and writes it as "
                    "a float32 .npy (indexing x, y, z: shape (R, R, R) for --resolution R), with its origin and "
                    "spacing in FILE.json beside it.")
    parser.add_argument("mesh", type=pathlib.Path, metavar="MESH")
    size = parser.add_mutually_exclusive_group(required=True)
    size.add_argument("--resolution", type=_positive_int, metavar="R",
                      help="grid points per axis (with --cubic: along the longest side)")
    size.add_argument("--spacing", type=_positive_float, metavar="H",
                      help="distance between grid points, in the mesh's units (cubic voxels)")
    parser.add_argument("--cubic", action="store_true",
                        help="cubic voxels: R points along the longest side of the box, as many as fit along the "
                             "others")
    parser.add_argument("--out", required=True, type=_npy_path, metavar="FILE.npy")
    parser.add_argument("--mesh", dest="isosurface", type=pathlib.Path, metavar="OUT",
                        help="also write the iso-surface at 0.5 (any format trimesh writes)")
    parser.add_argument("--picture", type=pathlib.Path, metavar="OUT.png", help="also write a picture of the "
                                                                                "middle slice across z")
    parser.add_argument("--padding", type=_relative_size, default=0.1,
                        help="padding of the bounding box, as a fraction of its extent, at most 1000 (default 0.1)")
    method = parser.add_mutually_exclusive_group()
    method.add_argument("--exact", dest="exact", action="store_const", const=True,
                        help="use the exact method (one ray per query plus a term per boundary edge: on closed "
                             "meshes about 25x cheaper than the approximation, on meshes with more than about "
                             "200 boundary edges dearer); by default the cheaper of the two is used")
    method.add_argument("--approximate", dest="exact", action="store_const", const=False,
                        help="use the tree's far-field approximation (about 0.25 microseconds per query on all "
                             "cores, error about 3e-3; its cost does not grow with the boundary edges)")
    _add_keep_orientation(parser)
    parser.add_argument("--overwrite", action="store_true", help="replace FILE.npy when it exists")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")
    parser.set_defaults(command=_grid)


# Formats trimesh writes that hold no triangles, or are no file suffix.
NOT_MESH_FORMATS = {"dict", "dict64", "stl_ascii", "xyz"}


def _mesh_output(text: str) -> pathlib.Path:
    import trimesh.exchange.export

    path = pathlib.Path(text)
    formats = sorted(set(trimesh.exchange.export._mesh_exporters) - NOT_MESH_FORMATS)
    if path.suffix.lower().lstrip(".") not in formats:
        raise argparse.ArgumentTypeError(f"must be a mesh file name with a suffix trimesh writes "
                                         f"({', '.join(formats)}), not {text}")
    return path


def _add_reconstruct_parser(commands) -> None:
    from .reconstruction import DEFAULT_PADDING, DEFAULT_RESOLUTION

    parser = commands.add_parser(
        "reconstruct", help="a watertight mesh from a point cloud (with or without normals)",
        description="Orients the cloud's normals when it has none (by the winding number), evaluates its winding "
                    "number on a grid of cubic voxels over its padded bounds, and writes the surface at 0.5 "
                    "(marching cubes): a watertight mesh, faces outward.")
    parser.add_argument("cloud", type=pathlib.Path, metavar="CLOUD",
                        help="a point cloud (.ply, .xyz, .xyzn, .pwn, .pts; normals optional) or any surface file")
    parser.add_argument("--out", required=True, type=_mesh_output, metavar="MESH",
                        help="the mesh to write, in any format trimesh writes (by its suffix: .ply, .obj, .stl, ...)")
    parser.add_argument("--resolution", type=_int_at_least(2), default=DEFAULT_RESOLUTION, metavar="R",
                        help=f"grid points along the longest side of the box (default {DEFAULT_RESOLUTION})")
    parser.add_argument("--padding", type=_relative_size, default=DEFAULT_PADDING,
                        help=f"padding of the bounding box, as a fraction of its extent (default {DEFAULT_PADDING})")
    parser.add_argument("--overwrite", action="store_true", help="replace MESH when it exists")
    parser.add_argument("--no-progress", action="store_true", help="no progress bars")
    parser.set_defaults(command=_reconstruct)


def _add_info_parser(commands) -> None:
    parser = commands.add_parser("info", help="triangles, watertightness, extent, build time and tree statistics",
                                 description="Loads each mesh, builds its engine and prints what it found.")
    parser.add_argument("meshes", nargs="+", type=pathlib.Path, metavar="MESH")
    parser.add_argument("--json", action="store_true", help="print one JSON object per mesh")
    parser.set_defaults(command=_info)


def parser() -> argparse.ArgumentParser:
    root = argparse.ArgumentParser(prog="korvex", description=__doc__.split("\n\n")[0],
                                   epilog=__doc__.split("\n\n")[-1].strip(),
                                   formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = root.add_subparsers(required=True, metavar="COMMAND")
    _add_sample_parser(commands)
    _add_grid_parser(commands)
    _add_info_parser(commands)
    _add_reconstruct_parser(commands)
    return root


def _report_renamed(renamed, out: pathlib.Path) -> None:
    """Says once which meshes keep their suffix in their output's name because their names would collide."""
    if renamed:
        shown = ", ".join(f"{job.name}/" for job in renamed[:6]) + (", ..." if len(renamed) > 6 else "")
        print(f"korvex: {len(renamed)} meshes share their name with another mesh or a run file and keep their "
              f"suffix (or a number) in their output's name under {out}: {shown}", file=sys.stderr)


def _sample(args: argparse.Namespace) -> int:
    from . import runner

    if args.ray is not None:
        runner.ray_module()  # says how to install Ray before any work starts
    options = SamplingOptions(points=args.points, uniform_ratio=args.uniform_ratio, sigma=args.sigma,
                              padding=args.padding, threshold=args.threshold, absolute=args.absolute,
                              winding_numbers=args.winding_numbers, float16=args.float16, seed=args.seed,
                              keep_orientation=args.keep_orientation, sdf=args.sdf, pointcloud=args.pointcloud)
    collection = collect(args.inputs, args.out, "points.npz", reserved=RUN_FILE_NAMES)
    with run_lock(args.out):
        _report_renamed(collection.renamed, args.out)
        return _sample_collection(args, collection, options)


def _sample_collection(args: argparse.Namespace, collection, options: SamplingOptions) -> int:
    """The run over the collected meshes, while it holds the output directory."""
    from . import runner
    from .jobs import sample_job

    tally = Tally(len(collection.jobs), progress=not args.no_progress)
    log = RunLog(args.out / LOG_NAME)

    def record(outcome: runner.Outcome) -> None:
        log.write(outcome)
        tally.add(outcome)

    pending = []
    try:
        for job in collection.jobs:
            output = pathlib.Path(job.output)
            if not args.overwrite and all(output.with_name(name).exists() for name in options.file_names()):
                record(runner.Outcome(job.name, "skipped"))
            else:
                pending.append(job)
        runner.run(sample_job, pending, options, record, workers=args.workers or 1, ray=args.ray is not None,
                   ray_address=args.ray or None, ray_timeout=args.ray_timeout, progress=not args.no_progress)
    except KeyboardInterrupt:
        tally.close("interrupted")
        return EXIT_INTERRUPTED
    tally.close()
    return EXIT_FAILED if tally.counts["failed"] else 0


def _grid(args: argparse.Namespace) -> int:
    import korvex

    from .atomic import replaced_on_success

    if args.out.exists() and not args.overwrite:
        print(f"{args.out} exists: skipped (--overwrite replaces it)")
        return 0
    start = time.perf_counter()
    surface = korvex.Surface.from_file(args.mesh, keep_orientation=args.keep_orientation)
    if surface.orientation is not None and not surface.orientation.consistent:
        print(f"{args.mesh}: orientation {surface.orientation.describe()}")
    args.out.parent.mkdir(parents=True, exist_ok=True)
    grid = surface.grid(args.resolution, padding=args.padding, spacing=args.spacing, out=args.out,
                        progress=not args.no_progress, exact=args.exact, cubic=args.cubic)  # replaced when whole
    frame = {"shape": list(grid.values.shape), "origin": grid.origin.tolist(), "spacing": grid.spacing.tolist(),
             "bounds": grid.bounds.tolist(), "mesh": str(args.mesh)}
    sidecar = args.out.with_suffix(".json")
    with replaced_on_success(sidecar) as temporary:
        temporary.write_text(json.dumps(frame, indent=2) + "\n")
    print(f"{args.out}: {'x'.join(map(str, grid.values.shape))} grid in {time.perf_counter() - start:.2f} s "
          f"(frame in {sidecar})")
    if args.isosurface is not None:
        with replaced_on_success(args.isosurface) as temporary:
            grid.save_isosurface(temporary)
        print(f"{args.isosurface}: iso-surface at 0.5")
    if args.picture is not None:
        with replaced_on_success(args.picture) as temporary:
            grid.save_slice(temporary, axis=2)
        print(f"{args.picture}: middle slice across z")
    return 0


def _reconstruct(args: argparse.Namespace) -> int:
    from tqdm import tqdm

    import korvex

    from .atomic import replaced_on_success
    from .collection import InputError

    if not args.cloud.is_file():
        raise InputError(f"no such file: {args.cloud}")
    if args.out.exists() and not args.overwrite:
        print(f"{args.out} exists: skipped (--overwrite replaces it)")
        return 0
    start = time.perf_counter()
    with tqdm(total=3, desc="reading and orienting", disable=args.no_progress, leave=False) as stages:
        surface = korvex.Surface.from_file(args.cloud)
        stages.update()
        stages.set_description("winding numbers on the grid")
        mesh = korvex.reconstruct(surface, resolution=args.resolution, padding=args.padding,
                                  progress=not args.no_progress)
        stages.update()
        stages.set_description(f"writing {args.out.name}")
        args.out.parent.mkdir(parents=True, exist_ok=True)
        with replaced_on_success(args.out) as temporary:
            mesh.export(str(temporary))
        stages.update()
    source = f"{surface.point_count} points" if surface.kind == "points" else f"{surface.triangle_count} triangles"
    print(f"{args.out}: {len(mesh.faces)} triangles, {'watertight' if mesh.is_watertight else 'not watertight'}, "
          f"from {source} in {time.perf_counter() - start:.2f} s")
    return 0


def mesh_info(path: pathlib.Path) -> dict:
    """What `korvex info` reports about one mesh or point cloud."""
    import korvex

    from . import loading

    loaded = loading.read_surface(loading.checked_path(path))
    start = time.perf_counter()
    surface = korvex.Surface.from_trimesh(loaded, keep_orientation=True)
    build_seconds = time.perf_counter() - start
    low, high = surface.bounds
    info = {"mesh": str(path), "kind": surface.kind, "triangles": surface.triangle_count,
            "points": surface.point_count}
    report = surface.orientation
    if report is not None:
        info.update(watertight=report.watertight, consistently_oriented=report.consistent,
                    orientation=report.as_dict())
    info.update(bounds=[low.tolist(), high.tolist()], extent=(high - low).tolist(), build_seconds=build_seconds,
                tree=surface.tree_statistics())
    return info


def _print_info(info: dict) -> None:
    def numbers(values):
        return "(" + ", ".join(f"{v:.6g}" for v in values) + ")"

    print(info["mesh"])
    if info["kind"] == "points":
        print(f"  points          {info['points']} (a point cloud)")
    else:
        orientation = info["orientation"]
        print(f"  triangles       {info['triangles']}")
        print(f"  watertight      {'yes' if info['watertight'] else 'no'} ({orientation['boundary_edges']} "
              f"boundary, {orientation['non_manifold_edges']} non-manifold edges after welding)")
        print(f"  pieces          {orientation['pieces']} ({orientation['closed_pieces']} closed)")
        print(f"  oriented        {orientation['description']}"
              + ("" if orientation["consistent"] else " (sample and grid turn them unless --keep-orientation)"))
    print(f"  bounds          {numbers(info['bounds'][0])} to {numbers(info['bounds'][1])}")
    print(f"  extent          {numbers(info['extent'])}")
    analysis = "" if info["kind"] == "points" else " (with the orientation's analysis)"
    print(f"  build           {info['build_seconds'] * 1e3:.1f} ms{analysis}")
    print("  tree            " + ", ".join(f"{key.replace('_', ' ')} {value}" for key, value in info["tree"].items()
                                           if key not in ("triangles", "points")))


def _info(args: argparse.Namespace) -> int:
    status = 0
    for path in args.meshes:
        try:
            info = mesh_info(path)
        except Exception as error:
            print(f"{path}: {type(error).__name__}: {error}", file=sys.stderr)
            status = EXIT_FAILED
            continue
        if args.json:
            print(json.dumps(info))
        else:
            _print_info(info)
    return status


def _print_names_as_their_bytes() -> None:
    """File names that are not UTF-8 reach Python as surrogate escapes: standard output prints them as the bytes
    they stand for (as ls does) instead of failing where its encoding is strict."""
    if getattr(sys.stdout, "errors", None) == "strict" and hasattr(sys.stdout, "reconfigure"):
        sys.stdout.reconfigure(errors="surrogateescape")


def main(argv: Optional[Sequence[str]] = None) -> int:
    from ._engine_output import engine_lines_hidden

    _print_names_as_their_bytes()
    args = parser().parse_args(argv)
    try:
        with engine_lines_hidden():  # standard output is the command's own, not the engines' trace lines
            return args.command(args)
    except (InputError, RayMissing, RayUnreachable, UnusableOutput) as error:
        print(f"korvex: error: {error}", file=sys.stderr)
        return EXIT_USAGE
    except (RuntimeError, OSError, ValueError) as error:
        print(f"korvex: error: {type(error).__name__}: {error}", file=sys.stderr)
        return EXIT_FAILED
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
