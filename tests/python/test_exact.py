"""KorvexEngine.exact: exact integers on closed meshes, the float64 reference on open ones, point clouds refused."""

import numpy as np
import pytest

import shapes
import winding_reference
from conftest import real_mesh
from korvex_module import KorvexEngine


def test_exact_follows_the_specified_members_with_its_docstring():
    names = list(KorvexEngine.__dict__)
    assert names.index("exact") > names.index("dump")
    (signature, doc, _), = KorvexEngine.__dict__["exact"].__nb_signature__
    assert signature.startswith("def exact(self, queries: Array[N, 3; float32; ")
    assert signature.endswith("], stream: uint64_t = 0) -> Array")
    assert "exact winding numbers" in doc and "Returns" in doc


@pytest.mark.parametrize("kind", ["mesh", "soup"])
def test_closed_real_mesh_gives_exact_integers(kind):
    vertices, faces = real_mesh("camel")
    engine = KorvexEngine(vertices, faces) if kind == "mesh" else KorvexEngine(shapes.soup(vertices, faces))
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    queries = shapes.box_queries(3000, low, high, seed=3)
    values = np.asarray(engine.exact(queries))
    assert values.dtype == np.float32 and values.shape == (3000,)
    np.testing.assert_array_equal(np.isin(values, [0.0, 1.0]), True)
    reference = np.asarray(engine.brute_force(queries))
    settled = np.abs(reference - np.round(reference)) < 1e-3
    np.testing.assert_array_equal(values[settled], np.round(reference[settled]))


def test_open_mesh_agrees_with_the_float64_reference(sphere_mesh):
    vertices, faces = sphere_mesh
    upper = faces[vertices[faces].mean(axis=1)[:, 2] > 0.0]  # an open cap
    queries = shapes.box_queries(1000, -1.5, 1.5, seed=5)
    queries = queries[np.abs(np.linalg.norm(queries, axis=1) - 1.0) > 0.05]
    values = np.asarray(KorvexEngine(vertices, upper).exact(queries))
    reference = winding_reference.triangle_winding_numbers(shapes.soup(vertices, upper), queries)
    np.testing.assert_allclose(values, reference, atol=2e-6)


def test_exact_on_a_stream_and_with_converted_queries(triangle_engine, stream):
    queries = np.array([[0.0, 0.0, 0.0], [3.0, 0.0, 0.0]], np.float64)  # converted to float32 by the binding
    np.testing.assert_array_equal(np.asarray(triangle_engine.exact(queries, stream)), [1.0, 0.0])


def test_point_clouds_have_no_exact_evaluation(point_engine):
    with pytest.raises(RuntimeError, match="Exact winding numbers need a triangle surface"):
        point_engine.exact(np.zeros((1, 3), np.float32))
