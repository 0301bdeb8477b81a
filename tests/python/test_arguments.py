"""Argument checks: what the array types refuse (TypeError from nanobind), the engine's own messages
(RuntimeError, each raised before any device work), coordinates that are not finite (ValueError, with nothing
left allocated), and MemoryError when the device runs short of memory or threads."""

import os
import resource
import subprocess
import sys

import numpy as np
import pytest

import shapes
from dlpack_arrays import KDL_CUDA, ForeignArray
from korvex_module import KorvexEngine

N = 40


def refused_variants(valid, allow_none=False):
    """Arrays that no overload accepts in place of `valid`, with a label."""
    variants = [
        ("complex dtype", valid.astype(np.complex64)),
        ("boolean dtype", valid != 0),
        ("extra dimension", valid[..., None]),
        ("another device type", ForeignArray(valid, device_id=0, device_type=KDL_CUDA)),
    ]
    if valid.ndim > 1:
        variants.append(("trailing extent", np.zeros(valid.shape[:-1] + (valid.shape[-1] + 1,), valid.dtype)))
        variants.append(("missing dimension", valid.reshape(len(valid), -1)[:, 0].copy()))
    if not allow_none:
        variants.append(("None", None))
    return variants


@pytest.fixture(scope="module")
def arrays():
    vertices, faces = shapes.icosphere(1)
    points, normals = shapes.sphere_points(N)
    return {
        "triangles": shapes.soup(vertices, faces),
        "vertices": vertices,
        "faces": faces,
        "points": points,
        "normals": normals,
        "queries": np.zeros((5, 3), np.float32),
        "values": np.zeros(5, np.float32),
        "pc_wn": np.full(N, 0.5, np.float32),
    }


def calls_with_one_bad_argument(arrays, triangle_engine):
    """(description, the valid argument, a function of that argument) for every array argument of every member."""
    a = arrays
    e = triangle_engine
    solve = KorvexEngine.solve_normals
    return [
        ("triangles", a["triangles"], lambda x: KorvexEngine(x)),
        ("vertices", a["vertices"], lambda x: KorvexEngine(x, a["faces"])),
        ("triangle_indices", a["faces"], lambda x: KorvexEngine(a["vertices"], x)),
        ("points", a["points"], lambda x: KorvexEngine(x, a["normals"])),
        ("normals", a["normals"], lambda x: KorvexEngine(a["points"], x)),
        ("pc", a["points"], lambda x: solve(x, a["queries"], a["values"])),
        ("extra_points", a["queries"], lambda x: solve(a["points"], x, a["values"])),
        ("extra_wn", a["values"], lambda x: solve(a["points"], a["queries"], x)),
        ("pc_wn", a["pc_wn"], lambda x: solve(a["points"], a["queries"], a["values"], x)),
        ("compute queries", a["queries"], lambda x: e.compute(x)),
        ("brute_force queries", a["queries"], lambda x: e.brute_force(x)),
        ("exact queries", a["queries"], lambda x: e.exact(x)),
        ("grad_scaled_normals", a["values"], lambda x: e.grad_scaled_normals(x)),
        ("grad_points", a["values"], lambda x: e.grad_points(x)),
    ]


def test_refused_arrays_raise_type_error(arrays, triangle_engine):
    for argument, valid, call in calls_with_one_bad_argument(arrays, triangle_engine):
        for label, bad in refused_variants(valid, allow_none=argument == "pc_wn"):
            with pytest.raises(TypeError, match="incompatible function arguments"):
                call(bad)
                pytest.fail(f"{argument} accepted an array with {label}")


def test_type_error_lists_the_signature_texts(triangle_engine):
    with pytest.raises(TypeError) as refused:
        triangle_engine.compute(np.zeros((5, 4), np.float32))
    assert "compute(self, queries: Array[N, 3; flaot32; cpu], beta: float32 = -1" in str(refused.value)


@pytest.mark.parametrize("call", [
    lambda e, q: e.compute(q, beta="large"),
    lambda e, q: e.compute(q, stream=-1),
    lambda e, q: e.brute_force(q, epsilon=None),
])
def test_refused_scalars_raise_type_error(triangle_engine, call):
    with pytest.raises(TypeError):
        call(triangle_engine, np.zeros((5, 3), np.float32))


def test_convertible_arrays_are_accepted(arrays, triangle_engine):
    queries = np.random.default_rng(3).uniform(-2, 2, (50, 3))
    expected = np.asarray(triangle_engine.brute_force(queries.astype(np.float32)))
    for converted in [queries, np.asfortranarray(queries.astype(np.float32)), queries.astype(np.float16)]:
        if converted.dtype == np.float16:
            expected_here = np.asarray(triangle_engine.brute_force(converted.astype(np.float32)))
        else:
            expected_here = expected
        np.testing.assert_array_equal(np.asarray(triangle_engine.brute_force(converted)), expected_here)
        np.testing.assert_array_equal(np.asarray(triangle_engine.compute(converted)),
                                      np.asarray(triangle_engine.compute(converted.astype(np.float32))))


def on_device_1(array):
    return ForeignArray(array, device_id=1)


def message_cases(a, triangle_engine, point_engine):
    solve = KorvexEngine.solve_normals
    q, v, pts = a["queries"], a["values"], a["points"]
    return [
        ("Points and Normals must be on the same CUDA device.", lambda: KorvexEngine(pts, on_device_1(a["normals"]))),
        ("Shape of points must be equal to shape of normals.",
         lambda: KorvexEngine(np.zeros((10, 3), np.float32), np.zeros((11, 3), np.float32))),
        ("Vertices and triangle_indices must be on the same CUDA device.",
         lambda: KorvexEngine(a["vertices"], on_device_1(a["faces"]))),
        ("All input arrays must reside on the same CUDA device.", lambda: solve(pts, on_device_1(q), v)),
        ("All input arrays must reside on the same CUDA device.", lambda: solve(pts, q, on_device_1(v))),
        ("pc_wn must reside on the same CUDA device as pc.", lambda: solve(pts, q, v, on_device_1(a["pc_wn"]))),
        ("pc_wn must have one value per point.", lambda: solve(pts, q, v, np.zeros(N + 1, np.float32))),
        ("Queries must reside on the same CUDA device as the engine.", lambda: triangle_engine.compute(on_device_1(q))),
        ("Queries must reside on the same CUDA device as the engine.",
         lambda: point_engine.brute_force(on_device_1(q))),
    ]


def test_messages(arrays, triangle_engine, point_engine, capfd):
    for message, call in message_cases(arrays, triangle_engine, point_engine):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == message
        assert capfd.readouterr().out == "", f"a factory ran before: {message}"


def test_checks_come_before_any_device_work(arrays, triangle_engine, point_engine, testing):
    for message, call in message_cases(arrays, triangle_engine, point_engine):
        def attempt():
            with pytest.raises(RuntimeError, match=message):
                call()

        assert testing.record_calls(attempt) == [], message


def test_members_for_point_clouds_only_raise_their_messages(triangle_engine):
    with pytest.raises(RuntimeError) as raised:
        triangle_engine.scaled_normals
    assert str(raised.value) == "Normals are not explicitly stored for triangle based geometry."


def mode_of(engine):
    """"mesh" or "points", told by scaled_normals (which a mesh refuses)."""
    try:
        engine.scaled_normals
    except RuntimeError as raised:
        assert str(raised) == "Normals are not explicitly stored for triangle based geometry."
        return "mesh"
    return "points"


FLOATS = [np.float16, np.float32, np.float64]
INTEGERS = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]


def test_second_array_dtype_chooses_the_mode(arrays):
    """Integer indices make a mesh (read exactly as uint32 indices would be), floating-point second arrays a
    point cloud (converted to float32); a float array is never truncated into indices."""
    queries = np.random.default_rng(5).uniform(-1.5, 1.5, (64, 3)).astype(np.float32)
    mesh = np.asarray(KorvexEngine(arrays["vertices"], arrays["faces"]).brute_force(queries))
    index_cases = [(np.float32, index_type) for index_type in INTEGERS] + [(np.float64, np.int64)]
    for vertex_type, index_type in index_cases:
        engine = KorvexEngine(arrays["vertices"].astype(vertex_type), arrays["faces"].astype(index_type))
        assert mode_of(engine) == "mesh", (vertex_type, index_type)
        np.testing.assert_array_equal(np.asarray(engine.brute_force(queries)), mesh,
                                      err_msg=f"{vertex_type.__name__}, {index_type.__name__}")
    for point_type in FLOATS:
        for normal_type in FLOATS:
            engine = KorvexEngine(arrays["points"].astype(point_type), arrays["normals"].astype(normal_type))
            assert mode_of(engine) == "points", (point_type, normal_type)
    doubles = KorvexEngine(arrays["points"].astype(np.float64), arrays["normals"].astype(np.float64))
    np.testing.assert_array_equal(np.asarray(doubles.brute_force(queries)),
                                  np.asarray(KorvexEngine(arrays["points"], arrays["normals"]).brute_force(queries)))
    # A tetrahedron has as many faces as vertices: float "indices" of the same shape are a point cloud.
    vertices, faces = shapes.tetrahedron()
    for index_type in FLOATS:
        assert mode_of(KorvexEngine(vertices, faces.astype(index_type))) == "points", index_type


def test_index_arrays_of_other_kinds_are_refused(arrays):
    vertices = arrays["vertices"]
    for label, indices in [("complex", arrays["faces"].astype(np.complex64)),
                           ("four columns", np.zeros((5, 4), np.int64))]:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            KorvexEngine(vertices, indices)
            pytest.fail(f"{label} indices accepted")


def test_strided_integer_indices_are_read_in_order(arrays):
    vertices, faces = arrays["vertices"], arrays["faces"]
    reversed_faces = faces.astype(np.int64)[:, ::-1]
    queries = np.random.default_rng(6).uniform(-1.5, 1.5, (32, 3)).astype(np.float32)
    np.testing.assert_array_equal(np.asarray(KorvexEngine(vertices, reversed_faces).brute_force(queries)),
                                  np.asarray(KorvexEngine(vertices, faces[:, ::-1].copy()).brute_force(queries)))


@pytest.mark.parametrize("index_type, value, reported", [
    (np.int64, 2**32, "4294967296"),
    (np.uint64, 2**32 + 7, "4294967303"),
    (np.int64, 2**40, "1099511627776"),
    (np.int64, -1, "-1"),
    (np.int32, -2**31, "-2147483648"),
    (np.int8, -3, "-3"),
])
def test_indices_beyond_32_bits_or_negative_are_refused(index_type, value, reported, testing):
    """Values a uint32 cannot hold never wrap into valid indices; the index message names them."""
    vertices = np.zeros((10, 3), np.float32)
    indices = np.array([[0, 1, 2], [3, 4, 5]], index_type)
    indices[1, 1] = value
    live = testing.live_allocations()
    with pytest.raises(RuntimeError) as raised:
        KorvexEngine(vertices, indices)
    assert str(raised.value) == ("The triangle indices are not allowed to exceed the number of vertices. "
                                 f"Vertex count is 10, max index is {reported}.")
    assert testing.live_allocations() == live


@pytest.mark.parametrize("indices, vertex_count, largest", [
    ([[0, 1, 2], [0, 2, 4]], 4, 4),
    ([[0, 1, 2], [4294967295, 2, 3]], 10, 4294967295),
])
def test_mesh_index_beyond_the_vertices(indices, vertex_count, largest):
    vertices = np.zeros((vertex_count, 3), np.float32)
    with pytest.raises(RuntimeError) as raised:
        KorvexEngine(vertices, np.array(indices, np.uint32))
    assert str(raised.value) == ("The triangle indices are not allowed to exceed the number of vertices. "
                                 f"Vertex count is {vertex_count}, max index is {largest}.")


def count_allocations(calls):
    return sum(1 for operation, _, _ in calls if operation in ("cudaMalloc", "cudaMallocAsync"))


def test_failed_allocations_raise_memory_error_and_leak_nothing(arrays, triangle_engine, testing, capfd):
    q = np.random.default_rng(4).uniform(-1, 1, (100, 3)).astype(np.float32)

    def solve():
        KorvexEngine.solve_normals(arrays["points"], arrays["queries"], arrays["values"])

    # The solver allocates in every iteration (its products build trees): about 60 of its allocations spread
    # over the whole solve, the last included, fail in turn.
    work = [("compute", lambda: triangle_engine.compute(q), None),
            ("brute_force", lambda: triangle_engine.brute_force(q), None),
            ("solve_normals", solve, 60)]
    for name, call, spread in work:
        allocations = count_allocations(testing.record_calls(call))
        assert allocations > 0, name
        stride = 1 if spread is None else max(1, allocations // spread)
        for k in sorted(set(range(1, allocations + 1, stride)) | {allocations}):
            live = testing.live_allocations()
            testing.inject_allocation_failure(k)
            try:
                with pytest.raises(MemoryError):
                    call()
            finally:
                testing.clear_injected_failures()
            assert testing.live_allocations() == live, f"{name}, allocation {k}"
            # The failure is reported once, where it happens; the next call's checks find no error left over.
            capfd.readouterr()
            triangle_engine.compute(q)
            assert "CUDA Runtime Error" not in capfd.readouterr().err, f"{name}, allocation {k}"


def stream_cases(testing):
    destroyed = testing.create_stream()
    testing.destroy_stream(destroyed)
    return [("never a stream", 12345), ("a destroyed stream", destroyed), ("an odd small handle", 3)]


@pytest.mark.parametrize("method", ["compute", "brute_force"])
def test_invalid_stream_handles_raise_runtime_error(engine, method, testing):
    call = getattr(engine, method)
    for label, handle in stream_cases(testing):
        for queries in (np.zeros((0, 3), np.float32), np.zeros((7, 3), np.float32)):
            live = testing.live_allocations()
            with pytest.raises(RuntimeError) as raised:
                call(queries, stream=handle)
            assert str(raised.value) == f"Invalid CUDA stream handle {handle}: it is not a live stream.", label
            assert testing.live_allocations() == live, label


@pytest.mark.parametrize("method", ["compute", "brute_force"])
def test_default_stream_handles_are_live(engine, method):
    """0 (legacy default stream), 1 (cudaStreamLegacy) and 2 (cudaStreamPerThread) give the same values."""
    queries = np.random.default_rng(7).uniform(-1, 1, (40, 3)).astype(np.float32)
    call = getattr(engine, method)
    expected = np.asarray(call(queries))
    for handle in (1, 2):
        np.testing.assert_array_equal(np.asarray(call(queries, stream=handle)), expected)


def sparse_points(tmp_path, n):
    """A C-contiguous (n, 3) float32 array of zeros that takes no memory until it is read."""
    return np.memmap(tmp_path / f"points_{n}", np.float32, "w+", shape=(n, 3))


def test_solve_normals_refuses_huge_clouds_before_allocating(arrays, tmp_path, testing):
    queries, values = arrays["queries"], arrays["values"]
    too_many = sparse_points(tmp_path, 2**32)
    calls = testing.record_calls(lambda: pytest.raises(RuntimeError, KorvexEngine.solve_normals, too_many, queries,
                                                       values))
    assert [call for call in calls if call[0].startswith("cudaMalloc")] == []

    too_large = sparse_points(tmp_path, 2**24)
    testing.limit_device_memory(256 << 20)
    try:
        calls = testing.record_calls(lambda: pytest.raises(MemoryError, KorvexEngine.solve_normals, too_large,
                                                           queries, values))
    finally:
        testing.limit_device_memory(0)
    assert [call for call in calls if call[0].startswith("cudaMalloc")] == []


def test_solve_normals_needs_one_target_per_extra_point(arrays):
    with pytest.raises(RuntimeError) as raised:
        KorvexEngine.solve_normals(arrays["points"], arrays["queries"], np.zeros(len(arrays["queries"]) + 1,
                                                                                 np.float32))
    assert str(raised.value) == "extra_wn must have one value per extra point."


NOT_FINITE_TAIL = (" must be finite: found NaN or infinity (or a value beyond the float32 range, which becomes "
                   "infinity when converted to float32).")


def spoiled(array, value, dtype):
    """`array` as `dtype` with one coordinate (in the middle) replaced by `value`."""
    copy = np.array(array, dtype=dtype)
    copy.reshape(-1)[copy.size // 2] = value
    return copy


@pytest.mark.parametrize("value, dtype", [
    (np.nan, np.float32), (np.inf, np.float32), (-np.inf, np.float32), (np.nan, np.float64),
    (1e39, np.float64), (-1e39, np.float64), (np.inf, np.float16),
], ids=["nan", "inf", "-inf", "float64 nan", "float64 1e39", "float64 -1e39", "float16 inf"])
def test_coordinates_that_are_not_finite_are_refused(arrays, value, dtype, testing, capfd):
    a = arrays
    faces64 = a["faces"].astype(np.int64)
    cases = [
        ("Triangle coordinates", lambda: KorvexEngine(spoiled(a["triangles"], value, dtype))),
        ("Vertex coordinates", lambda: KorvexEngine(spoiled(a["vertices"], value, dtype), a["faces"])),
        ("Vertex coordinates", lambda: KorvexEngine(spoiled(a["vertices"], value, dtype), faces64)),
        ("Point coordinates", lambda: KorvexEngine(spoiled(a["points"], value, dtype), a["normals"])),
        ("Normals", lambda: KorvexEngine(a["points"], spoiled(a["normals"], value, dtype))),
        ("Point coordinates",
         lambda: KorvexEngine.solve_normals(spoiled(a["points"], value, dtype), a["queries"], a["values"])),
    ]
    for what, call in cases:
        live = testing.live_allocations()
        with np.errstate(over="ignore"), pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == what + NOT_FINITE_TAIL
        assert testing.live_allocations() == live, what
    capfd.readouterr()


def test_queries_that_are_not_finite_still_give_nan(triangle_engine):
    queries = np.array([[np.nan, 0, 0], [0, 0, 0]], np.float32)
    for method in (triangle_engine.compute, triangle_engine.brute_force, triangle_engine.exact):
        values = np.asarray(method(queries))
        assert np.isnan(values[0]) and values[1] == pytest.approx(1.0, abs=1e-3), method.__name__


# Builds an engine and queries it once its address space leaves no room for the device's 64 worker threads'
# stacks, then again with the room given back.
THREAD_SHORTAGE = """
import resource, sys
import numpy as np
from korvex_module import KorvexEngine
rng = np.random.default_rng(1)
triangles = rng.uniform(-1, 1, (3000, 3, 3)).astype(np.float32)
queries = rng.uniform(-1, 1, (200000, 3)).astype(np.float32)
with open("/proc/self/statm") as statm:
    in_use = int(statm.read().split()[0]) * resource.getpagesize()
_, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (in_use + (96 << 20), hard))
try:
    KorvexEngine(triangles).compute(queries)
except MemoryError:
    print("MemoryError")
except BaseException as error:
    print(type(error).__name__, error)
resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
engine = KorvexEngine(triangles)
print(np.asarray(engine.compute(queries)).shape, np.asarray(engine.brute_force(queries[:100])).shape)
"""


def eight_mib_thread_stacks():
    """In the child before it starts: threads get 8 MiB stacks (the system's usual default) whatever the caller's
    limit, so that 63 of them cannot fit into the 96 MiB the script leaves."""
    _, hard = resource.getrlimit(resource.RLIMIT_STACK)
    wanted = 8 << 20
    resource.setrlimit(resource.RLIMIT_STACK, (wanted if hard == resource.RLIM_INFINITY else min(wanted, hard), hard))


def test_threads_that_cannot_start_raise_memory_error(tmp_path):
    script = tmp_path / "thread_shortage.py"
    script.write_text(THREAD_SHORTAGE)
    env = dict(os.environ, KORVEX_CPU_THREADS="64", OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=env, timeout=120,
                         preexec_fn=eight_mib_thread_stacks)
    assert run.returncode == 0, run.stderr
    lines = [line for line in run.stdout.splitlines() if not line.endswith("!")]
    assert lines == ["MemoryError", "(200000,) (100,)"], run.stdout + run.stderr
