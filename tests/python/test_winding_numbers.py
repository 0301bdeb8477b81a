"""Winding numbers of mesh, soup and point-cloud engines against the float64 reference."""

import numpy as np
import pytest

import shapes
import winding_reference
from conftest import real_mesh
from korvex_module import KorvexEngine

EXACT_BETA = 1e6  # no node or cluster of these scenes is ever far enough to be approximated


def away_from_unit_sphere(queries, margin=0.05):
    return queries[np.abs(np.linalg.norm(queries, axis=1) - 1.0) > margin]


QUERIES = away_from_unit_sphere(shapes.box_queries(2000, -1.6, 1.6, seed=11))


@pytest.fixture(scope="module", params=["soup", "mesh", "points"])
def surface(request, sphere_mesh, sphere_cloud):
    """(engine, float64 reference at QUERIES) for each kind of input."""
    vertices, faces = sphere_mesh
    if request.param == "points":
        engine = KorvexEngine(*sphere_cloud)
        reference = winding_reference.point_winding_numbers(*sphere_cloud, QUERIES)
    else:
        engine = KorvexEngine(shapes.soup(vertices, faces)) if request.param == "soup" else KorvexEngine(vertices, faces)
        reference = winding_reference.triangle_winding_numbers(shapes.soup(vertices, faces), QUERIES)
    return engine, reference


def test_brute_force_matches_the_reference(surface):
    engine, reference = surface
    np.testing.assert_allclose(np.asarray(engine.brute_force(QUERIES)), reference, rtol=1e-4, atol=2e-5)


def test_compute_without_approximation_matches_brute_force(surface):
    engine, _ = surface
    np.testing.assert_allclose(np.asarray(engine.compute(QUERIES, beta=EXACT_BETA)),
                               np.asarray(engine.brute_force(QUERIES)), rtol=1e-4, atol=2e-5)


def test_compute_at_the_default_beta_is_close(surface):
    engine, reference = surface
    error = np.abs(np.asarray(engine.compute(QUERIES)) - reference)
    assert error.mean() < 2e-3 and error.max() < 2e-2
    inside = np.linalg.norm(QUERIES, axis=1) < 1.0
    np.testing.assert_array_equal(np.asarray(engine.compute(QUERIES)) > 0.5, inside)


def test_closed_mesh_is_one_inside_and_zero_outside(sphere_mesh):
    engine = KorvexEngine(*sphere_mesh)
    inside = np.linalg.norm(QUERIES, axis=1) < 1.0
    np.testing.assert_allclose(np.asarray(engine.brute_force(QUERIES)), inside.astype(np.float32), atol=1e-4)


def test_mesh_and_its_soup_give_identical_results(sphere_mesh):
    vertices, faces = sphere_mesh
    mesh, soup = KorvexEngine(vertices, faces), KorvexEngine(shapes.soup(vertices, faces))
    for method in ("compute", "brute_force"):
        np.testing.assert_array_equal(np.asarray(getattr(mesh, method)(QUERIES)),
                                      np.asarray(getattr(soup, method)(QUERIES)))
    assert mesh.dump() == soup.dump()


def test_open_surface_gives_fractional_values():
    """A hemisphere seen from its centre covers half of the full solid angle."""
    vertices, faces = shapes.icosphere(3)
    kept = faces[(vertices[faces][:, :, 2] >= -1e-6).all(axis=1)]
    engine = KorvexEngine(shapes.soup(vertices, kept))
    queries = np.array([[0, 0, 0], [0, 0, 0.5], [0.3, -0.2, 2.0], [0, 0, -3.0]], np.float32)
    reference = winding_reference.triangle_winding_numbers(shapes.soup(vertices, kept), queries)
    np.testing.assert_allclose(np.asarray(engine.brute_force(queries)), reference, atol=1e-5)
    np.testing.assert_allclose(np.asarray(engine.compute(queries, beta=EXACT_BETA)), reference, atol=1e-5)
    assert 0.4 < reference[0] < 0.6


@pytest.mark.parametrize("make_engine", [
    lambda: KorvexEngine(np.zeros((0, 3, 3), np.float32)),
    lambda: KorvexEngine(np.zeros((4, 3), np.float32), np.zeros((0, 3), np.uint32)),
    lambda: KorvexEngine(np.zeros((0, 3), np.float32), np.zeros((0, 3), np.float32)),
], ids=["soup", "mesh", "points"])
def test_empty_surface_is_zero_everywhere(make_engine):
    engine = make_engine()
    queries = shapes.box_queries(40, -1, 1)
    for values in (engine.compute(queries), engine.brute_force(queries), engine.compute(queries, beta=0.0)):
        np.testing.assert_array_equal(np.asarray(values), np.zeros(len(queries), np.float32))
    assert engine.dump() == "digraph BVH8 {\n}\n"


@pytest.mark.parametrize("name", ["fandisk", "elephant"])
def test_real_mesh_compute_agrees_with_brute_force(name):
    vertices, faces = real_mesh(name)
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    queries = shapes.box_queries(3000, low - 0.1 * (high - low), high + 0.1 * (high - low), seed=5)
    engine = KorvexEngine(vertices, faces)
    exact = np.asarray(engine.brute_force(queries))
    approximate = np.asarray(engine.compute(queries))
    assert np.mean(np.abs(approximate - exact)) < 5e-3
    assert np.mean((approximate > 0.5) == (exact > 0.5)) > 0.995
    assert np.mean(exact > 0.5) > 0.05  # the queries do reach inside the closed mesh
