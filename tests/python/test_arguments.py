"""Argument checks: what the array types refuse (TypeError from nanobind) and the engine's own messages
(RuntimeError), each raised before any device work."""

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


@pytest.mark.parametrize("pc_wn", [None, "given"])
def test_solve_normals_ends_in_its_message(arrays, pc_wn):
    target = None if pc_wn is None else arrays["pc_wn"]
    with pytest.raises(RuntimeError, match="^solve_for_normals not implemented yet!$"):
        KorvexEngine.solve_normals(arrays["points"], arrays["queries"], arrays["values"], target)


def test_unimplemented_members_raise_their_messages(triangle_engine, point_engine):
    grad = np.zeros(5, np.float32)
    cases = [
        (lambda: triangle_engine.scaled_normals, "Normals are not explicitly stored for triangle based geometry."),
        (lambda: point_engine.scaled_normals, "get_normals is not implemented yet!"),
    ]
    for engine in (triangle_engine, point_engine):
        cases += [(lambda e=engine: e.grad_scaled_normals(grad), "grad_normals not implemented yet!"),
                  (lambda e=engine: e.grad_points(grad), "grad_points not implemented yet!")]
    for call, message in cases:
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == message


def test_overloads_choose_the_mode_by_dtype(arrays):
    """float32 and float32 select the point cloud, float32 and uint32 (or a convertible integer array) the mesh."""
    modes = {
        "points": KorvexEngine(arrays["points"], arrays["normals"]),
        "mesh": KorvexEngine(arrays["vertices"], arrays["faces"]),
        "converted mesh": KorvexEngine(arrays["vertices"], arrays["faces"].astype(np.int64)),
    }
    expected = {"points": "get_normals is not implemented yet!",
                "mesh": "Normals are not explicitly stored for triangle based geometry.",
                "converted mesh": "Normals are not explicitly stored for triangle based geometry."}
    for name, engine in modes.items():
        with pytest.raises(RuntimeError) as raised:
            engine.scaled_normals
        assert str(raised.value) == expected[name]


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

    def solve_until_its_message():
        with pytest.raises(RuntimeError, match="not implemented"):
            solve()

    work = [("compute", lambda: triangle_engine.compute(q), None),
            ("brute_force", lambda: triangle_engine.brute_force(q), None),
            ("solve_normals", solve, solve_until_its_message)]
    for name, call, successful_run in work:
        allocations = count_allocations(testing.record_calls(successful_run or call))
        assert allocations > 0, name
        for k in range(1, allocations + 1):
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
