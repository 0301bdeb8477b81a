#!/usr/bin/env python3
"""Query times of korvex_module on a busy machine: N processes spin on the cores while one module answers

  - compute: one call with --queries queries (2e5) in the mesh's box,
  - small computes: --small-calls calls (20) with --small queries (1e3) each,
  - exact: one exact call with --queries queries, the first on the engine (it prepares the exact surface),
    and the same call again,

on a real mesh (tests/data/meshes, the bunny by default). OMP_WAIT_POLICY is left as the caller has it: run
without it to see the default policy, which is what busy machines see when korvex_module is used without the
korvex package. Each module build named on the command line runs in its own process, the builds taking turns
within each repeat so that they see the same load; the times printed are min to max over the repeats (the
machine is shared: compare ranges, not single figures). --busy 0 is the idle check.

    python bench/bench_busy_machine.py [--module before=DIR --module after=DIR] [--busy 8] [--repeats 3]

DIR holds korvex_module (and may hold the korvex package), e.g. one `pip install --target DIR .` per
checkout. Without --module, the korvex_module on the path is measured. Needs trimesh and tests/data/meshes
(scripts/fetch_test_data.sh).
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import time

DATA = pathlib.Path(__file__).resolve().parents[1] / "tests" / "data" / "meshes"
MEASURES = ("compute", "small computes", "exact, first", "exact, again")


def measure(args):
    """Runs in the child process: the times of one module build, as one JSON line."""
    import numpy as np
    import trimesh

    import korvex_module

    mesh = trimesh.load(DATA / f"{args.mesh}.off", process=False, force="mesh")
    vertices = np.ascontiguousarray(mesh.vertices, dtype=np.float32)
    faces = np.ascontiguousarray(mesh.faces, dtype=np.uint32)
    engine = korvex_module.KorvexEngine(vertices=vertices, triangle_indices=faces)
    rng = np.random.default_rng(1)
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    queries = rng.uniform(low, high, size=(args.queries, 3)).astype(np.float32)
    small = [rng.uniform(low, high, size=(args.small, 3)).astype(np.float32) for _ in range(args.small_calls)]

    def timed(call):
        start = time.perf_counter()
        call()
        return time.perf_counter() - start

    times = {
        "compute": timed(lambda: np.from_dlpack(engine.compute(queries))),
        "small computes": timed(lambda: [np.from_dlpack(engine.compute(q)) for q in small]),
        "exact, first": timed(lambda: np.asarray(engine.exact(queries))),
        "exact, again": timed(lambda: np.asarray(engine.exact(queries))),
    }
    print(json.dumps({"module": korvex_module.__file__, "times": times}))


def run_build(name, directory, args):
    env = dict(os.environ)
    if directory is not None:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [directory, env.get("PYTHONPATH")]))
    command = [sys.executable, __file__, "--measure", "--mesh", args.mesh, "--queries", str(args.queries),
               "--small", str(args.small), "--small-calls", str(args.small_calls)]
    result = subprocess.run(command, env=env, check=True, capture_output=True, text=True)
    return json.loads(result.stdout.strip().splitlines()[-1])


def start_busy_processes(count):
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]


def named_module(entry):
    """NAME=DIR of --module, as (name, dir)."""
    name, equals, directory = entry.partition("=")
    if not (name and equals and directory):
        raise argparse.ArgumentTypeError(f"expected NAME=DIR, got {entry!r}")
    return name, directory


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module", action="append", default=[], metavar="NAME=DIR", type=named_module,
                        help="a module build to measure (repeatable); default: the korvex_module on the path")
    parser.add_argument("--busy", type=int, default=8, help="spinning processes beside the queries")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--mesh", default="bunny00")
    parser.add_argument("--queries", type=int, default=200_000)
    parser.add_argument("--small", type=int, default=1000, help="queries per small compute")
    parser.add_argument("--small-calls", type=int, default=20)
    parser.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        measure(args)
        return

    builds = args.module or [("installed", None)]
    print(f"{args.mesh}: compute {args.queries} queries, {args.small_calls} computes of {args.small}, "
          f"exact {args.queries}; {args.busy} busy processes; OMP_WAIT_POLICY="
          f"{os.environ.get('OMP_WAIT_POLICY', '(unset: the default)')}; {os.cpu_count()} cores")
    busy = start_busy_processes(args.busy)
    samples = {name: {m: [] for m in MEASURES} for name, _ in builds}
    try:
        time.sleep(0.5 if busy else 0)  # the spinning processes are running before the first measure
        for repeat in range(args.repeats):
            for name, directory in builds:
                result = run_build(name, directory, args)
                if repeat == 0:
                    print(f"  {name}: {result['module']}")
                for m in MEASURES:
                    samples[name][m].append(result["times"][m])
    finally:
        for process in busy:
            process.kill()
            process.wait()

    width = max(len(name) for name, _ in builds)
    print(f"seconds, min - max over {args.repeats} repeats")
    print(f"{'':{width}}  " + "  ".join(f"{m:>16}" for m in MEASURES))
    for name, _ in builds:
        cells = (f"{min(s):7.3f} - {max(s):6.3f}" for s in (samples[name][m] for m in MEASURES))
        print(f"{name:{width}}  " + "  ".join(f"{c:>16}" for c in cells))


if __name__ == "__main__":
    main()
