"""Result arrays: float32 (Q,) arrays on the module's device, exported without a copy through DLPack, whose
buffer is released once, on the query's stream, when the last reference goes."""

import gc

import numpy as np
import pytest

from korvex_module import KorvexEngine

QUERIES = np.random.default_rng(7).uniform(-1.5, 1.5, (300, 3)).astype(np.float32)


def query(engine, method, queries=QUERIES, stream=0):
    return engine.compute(queries, stream=stream) if method == "compute" else engine.brute_force(queries, stream=stream)


@pytest.mark.parametrize("method", ["compute", "brute_force"])
def test_result_is_a_float32_vector_seen_through_dlpack(engine, method):
    result = query(engine, method)
    assert result.__dlpack_device__() == (1, 0)  # kDLCPU, ordinal 0
    through_dlpack = np.from_dlpack(result)
    through_asarray = np.asarray(result)
    for array in (through_dlpack, through_asarray):
        assert array.dtype == np.float32 and array.shape == (len(QUERIES),) and array.flags.c_contiguous
    assert through_dlpack.ctypes.data == through_asarray.ctypes.data  # one buffer, no copy
    np.testing.assert_array_equal(through_dlpack, through_asarray)


@pytest.mark.parametrize("method", ["compute", "brute_force"])
def test_empty_query_batch(engine, method):
    result = np.asarray(query(engine, method, np.zeros((0, 3), np.float32)))
    assert result.shape == (0,) and result.dtype == np.float32


@pytest.mark.parametrize("method", ["compute", "brute_force"])
@pytest.mark.parametrize("drop_result_first", [True, False])
def test_buffer_released_once_after_result_and_consumer_are_gone(engine, method, drop_result_first, testing,
                                                                 stream):
    live = testing.live_allocations()
    holder = {"result": query(engine, method, stream=stream)}
    holder["view"] = np.from_dlpack(holder["result"])
    address = holder["view"].ctypes.data
    assert testing.live_allocations() == live + 1

    first, second = ("result", "view") if drop_result_first else ("view", "result")
    assert testing.record_calls(lambda: holder.pop(first)) == []
    assert testing.live_allocations() == live + 1
    releases = [call for call in testing.record_calls(lambda: holder.pop(second)) if call[0] == "cudaFreeAsync"]
    assert releases == [("cudaFreeAsync", stream, address)]
    gc.collect()
    assert testing.live_allocations() == live


@pytest.mark.parametrize("method", ["compute", "brute_force"])
def test_queries_on_another_stream_give_the_same_values(engine, method, stream):
    np.testing.assert_array_equal(np.asarray(query(engine, method, stream=stream)), np.asarray(query(engine, method)))


def synchronisations_after_the_query_work(calls, stream):
    """Waits for `stream` after the query's last kernel launch or its end event on the stream (the native CPU
    engine launches no kernel)."""
    end = max(i for i, call in enumerate(calls)
              if call[0] == "launch" or (call[0] == "cudaEventRecord" and call[1] == stream))
    return [call for call in calls[end:] if call[0] == "cudaStreamSynchronize" and call[1] == stream]


@pytest.mark.parametrize("method", ["compute", "brute_force"])
def test_converted_queries_outlive_the_query_work(triangle_engine, method, testing, stream):
    """A converted copy is freed when the call returns, so the call waits for its stream first; the caller's
    own float32 array needs no wait."""
    results = {}

    def run(name, queries):
        results[name] = query(triangle_engine, method, queries, stream)

    as_is = testing.record_calls(lambda: run("as is", QUERIES))
    converted = testing.record_calls(lambda: run("converted", QUERIES.astype(np.float64)))
    assert synchronisations_after_the_query_work(as_is, stream) == []
    assert len(synchronisations_after_the_query_work(converted, stream)) == 1
    np.testing.assert_array_equal(np.asarray(results["converted"]), np.asarray(results["as is"]))


def test_result_outlives_its_engine(sphere_mesh):
    vertices, faces = sphere_mesh
    result = KorvexEngine(vertices, faces).compute(np.zeros((3, 3), np.float32))
    gc.collect()
    np.testing.assert_allclose(np.asarray(result), 1.0, atol=1e-4)
