"""The module among processes, threads and signals: forked children, concurrent Python threads, Ctrl-C during
long calls, and inputs larger than the machine's memory (each risky case in a subprocess with a timeout)."""

import multiprocessing
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import shapes
from korvex_module import KorvexEngine

TESTS_DIR = pathlib.Path(__file__).parent
QUERIES = np.random.default_rng(11).uniform(-1.5, 1.5, (3000, 3)).astype(np.float32)


def script_command(script):
    """The command that runs `script` in a new interpreter which has imported numpy, shapes and korvex_module."""
    prologue = f"import sys; sys.path.insert(0, {str(TESTS_DIR)!r})\nimport numpy as np, shapes, korvex_module\n"
    return [sys.executable, "-c", prologue + textwrap.dedent(script)]


def winding_numbers_in_a_child(vertices, faces):
    engine = KorvexEngine(vertices, faces)
    return np.asarray(engine.compute(QUERIES)), np.asarray(engine.brute_force(QUERIES))


def test_forked_children_build_and_query_after_the_parent_did(sphere_mesh):
    """The parent's OpenMP teams and device workers are not copied into a child; the child must not wait for
    them."""
    expected = winding_numbers_in_a_child(*sphere_mesh)
    with multiprocessing.get_context("fork").Pool(2) as pool:
        results = [pool.apply_async(winding_numbers_in_a_child, sphere_mesh) for _ in range(2)]
        for result in results:
            approximate, exact = result.get(timeout=120)
            np.testing.assert_array_equal(approximate, expected[0])
            np.testing.assert_array_equal(exact, expected[1])


def test_threads_query_one_engine_at_once(triangle_engine, point_engine):
    expected = {id(e): (np.asarray(e.compute(QUERIES)), np.asarray(e.brute_force(QUERIES)))
                for e in (triangle_engine, point_engine)}
    failures = []

    def work(engine):
        try:
            for _ in range(3):
                np.testing.assert_array_equal(np.asarray(engine.compute(QUERIES)), expected[id(engine)][0])
                np.testing.assert_array_equal(np.asarray(engine.brute_force(QUERIES)), expected[id(engine)][1])
        except Exception as failure:  # noqa: BLE001 - reported below
            failures.append(failure)

    threads = [threading.Thread(target=work, args=(e,)) for e in (triangle_engine, point_engine) * 3]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
    assert not any(thread.is_alive() for thread in threads)
    assert failures == []


@pytest.mark.parametrize("method", ["brute_force", "exact"])
def test_long_calls_let_other_threads_run(sphere_mesh, method):
    engine = KorvexEngine(*sphere_mesh)
    # Sized from the fastest of three timed samples (one slowed by a busy machine would make the call too
    # short), so that the call lasts about half a second on any machine.
    sample = np.random.default_rng(12).uniform(-1.5, 1.5, (100_000, 3)).astype(np.float32)
    getattr(engine, method)(sample[:1])  # the first exact call prepares the exact surface

    def timed():
        began = time.monotonic()
        getattr(engine, method)(sample)
        return time.monotonic() - began

    elapsed = min(timed() for _ in range(3))
    queries = np.tile(sample, (int(np.clip(0.5 / max(elapsed, 1e-6), 1, 160)), 1))
    done = threading.Event()
    ticks = []
    worker = threading.Thread(target=lambda: (getattr(engine, method)(queries), done.set()))
    worker.start()
    while not done.is_set():
        ticks.append(time.monotonic())
        time.sleep(0.01)
    worker.join()
    assert len(ticks) > 3, "the main thread did not run while the query worked"


# The call is sized from a timed sample so that it lasts seconds on any machine: SIGINT, sent 0.5 s after
# "started", must find it running. The child raises KeyboardInterrupt on SIGINT even when its parent ignores
# SIGINT (a background job of a shell without job control), as Python then leaves the signal ignored.
INTERRUPTED_COMPUTE = """
    import signal, time
    signal.signal(signal.SIGINT, signal.default_int_handler)  # also when started with SIGINT ignored
    engine = korvex_module.KorvexEngine(*shapes.icosphere(4))
    sample = np.random.default_rng(1).uniform(-1.5, 1.5, (100_000, 3)).astype(np.float32)
    began = time.monotonic()
    engine.{method}(sample)
    repeats = int(np.clip(10.0 / max(time.monotonic() - began, 1e-6), 10, 200))
    queries = np.tile(sample, (repeats, 1))
    live = korvex_module.testing.live_allocations()
    print("started", flush=True)
    try:
        engine.{method}(queries)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", korvex_module.testing.live_allocations() == live, flush=True)
"""


@pytest.mark.parametrize("method", ["compute", "brute_force"])
def test_ctrl_c_interrupts_a_long_query(method, testing):
    child = subprocess.Popen(script_command(INTERRUPTED_COMPUTE.format(method=method)), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        while (line := child.stdout.readline()) and line.strip() != "started":
            pass
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        outcome = child.stdout.readline().split()
        waited = time.monotonic() - sent
        child.wait(timeout=60)
    finally:
        child.kill()
    assert outcome == ["interrupted", "True"], child.stderr.read()
    assert waited < 5, f"KeyboardInterrupt came {waited:.1f} s after SIGINT"


def test_inputs_beyond_the_memory_raise_memory_error(tmp_path, testing):
    """Surfaces larger than the machine's memory, and query batches larger than the device's (set small here),
    raise MemoryError without touching the memory first: no OOM kill, nothing left allocated, and a surface is
    refused before any of its buffers is allocated."""
    result = subprocess.run(script_command(f"""
        testing = korvex_module.testing
        n = 2**32 - 1  # zeros that take no memory until they are read
        triangles = np.memmap({str(tmp_path / "triangles")!r}, np.float32, "w+", shape=(n, 3, 3))
        points = np.memmap({str(tmp_path / "points")!r}, np.float32, "w+", shape=(n, 3))
        vertices, faces = shapes.icosphere(2)
        huge_mesh = np.memmap({str(tmp_path / "faces")!r}, np.int64, "w+", shape=(2**30, 3))  # narrowed first
        builds = [lambda: korvex_module.KorvexEngine(triangles), lambda: korvex_module.KorvexEngine(points, points),
                  lambda: korvex_module.KorvexEngine(vertices, huge_mesh)]
        def attempt(build):
            try:
                build()
                print("built")
            except MemoryError:
                print("MemoryError", testing.live_allocations())

        for build in builds:
            calls = testing.record_calls(lambda: attempt(build))
            print("allocations tried:", sum(call[0].startswith("cudaMalloc") for call in calls))
        engine = korvex_module.KorvexEngine(vertices, faces)
        live = testing.live_allocations()
        testing.limit_device_memory(64 << 20)
        queries = np.zeros((20_000_000, 3), np.float32)
        for query in (engine.compute, engine.brute_force):
            try:
                query(queries)
                print("answered")
            except MemoryError:
                print("MemoryError", testing.live_allocations() - live)
    """), capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    outcomes = [line for line in result.stdout.splitlines() if not line.startswith("Create")]
    refused_build = ["MemoryError 0", "allocations tried: 0"]
    assert outcomes == refused_build * 3 + ["MemoryError 0"] * 2, result.stdout + result.stderr


DETERMINISM_SCRIPT = """
    import os
    vertices, faces = shapes.icosphere(5)
    points, normals = shapes.sphere_points(20000)
    queries = np.random.default_rng(3).uniform(-1.4, 1.4, (20000, 3)).astype(np.float32)
    engines = [korvex_module.KorvexEngine(vertices, faces), korvex_module.KorvexEngine(points, normals)]
    results = [np.asarray(e.compute(queries, beta=beta)) for e in engines for beta in (1.0, 2.0)]
    np.save(os.environ["OUT"], np.stack(results))
"""


def test_compute_gives_the_same_bits_at_any_thread_count_order_and_chunking(tmp_path, sphere_mesh, sphere_cloud):
    """The approximation's terms are the query's own: neither the CPU device's worker count, nor the order of the
    queries, nor how they are split between calls changes a bit."""
    results = []
    for threads in ("2", "5", "15"):
        out = tmp_path / f"threads_{threads}.npy"
        subprocess.run(script_command(DETERMINISM_SCRIPT), check=True, timeout=300,
                       env={**os.environ, "KORVEX_CPU_THREADS": threads, "OUT": str(out)})
        results.append(np.load(out))
    for other in results[1:]:
        np.testing.assert_array_equal(other.view(np.uint32), results[0].view(np.uint32))

    queries = np.random.default_rng(4).uniform(-1.4, 1.4, (5000, 3)).astype(np.float32)
    permutation = np.random.default_rng(5).permutation(len(queries))
    for engine in (KorvexEngine(*sphere_mesh), KorvexEngine(*sphere_cloud)):
        whole = np.asarray(engine.compute(queries))
        shuffled = np.empty_like(whole)
        shuffled[permutation] = np.asarray(engine.compute(np.ascontiguousarray(queries[permutation])))
        chunks = np.concatenate([np.asarray(engine.compute(np.ascontiguousarray(part)))
                                 for part in np.array_split(queries, 7)])
        np.testing.assert_array_equal(shuffled.view(np.uint32), whole.view(np.uint32))
        np.testing.assert_array_equal(chunks.view(np.uint32), whole.view(np.uint32))
