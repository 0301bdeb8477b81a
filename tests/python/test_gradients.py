"""Gradients of the winding number with respect to the queries against central differences of the float64
reference."""

import numpy as np
import pytest

import shapes
import winding_reference
from korvex_module import KorvexEngine

EXACT_BETA = 1e6  # no node of these scenes is ever approximated


def relative_error(actual, expected):
    return np.linalg.norm(np.asarray(actual, np.float64) - expected) / np.linalg.norm(expected)


def upper_part(vertices, faces, height=-0.3):
    """The faces of a closed mesh above a plane: an open surface, whose gradient is not zero off it."""
    return faces[vertices[faces].mean(axis=1)[:, 2] > height]


QUERIES = shapes.box_queries(1500, -1.6, 1.6, seed=5)
QUERIES = QUERIES[np.abs(np.linalg.norm(QUERIES, axis=1) - 1.0) > 0.05]


@pytest.fixture(scope="module", params=["soup", "mesh", "points", "points far away"])
def open_surface(request, sphere_mesh):
    """(engine, queries, float64 reference gradient at the queries) for an open surface of each kind."""
    vertices, faces = sphere_mesh
    faces = upper_part(vertices, faces)
    if request.param.startswith("points"):
        points, normals = shapes.sphere_points(3000)
        keep = points[:, 2] > -0.3
        points, normals = points[keep], normals[keep]
        queries = QUERIES
        if request.param == "points far away":  # a frame that is not the identity: 1000 units, far from 0
            points, normals, queries = points * 1000 + 5e4, normals * 1e6, QUERIES * 1000 + 5e4
        points, normals, queries = (np.ascontiguousarray(a, np.float32) for a in (points, normals, queries))
        engine = KorvexEngine(points, normals)
        step = 1e-5 * (1000 if request.param == "points far away" else 1)
        reference = winding_reference.central_differences(
            lambda q: winding_reference.point_winding_numbers(points, normals, q), queries, step)
        return engine, queries, reference
    soup = shapes.soup(vertices, faces)
    engine = KorvexEngine(soup) if request.param == "soup" else KorvexEngine(vertices, faces)
    reference = winding_reference.central_differences(
        lambda q: winding_reference.triangle_winding_numbers(soup, q), QUERIES)
    return engine, QUERIES, reference


# Without approximation the gradient is exact to float rounding; with it, as accurate as the winding number's
# own expansions at that beta (the defaults, 2.3 for triangles and 2 for points, are the coarsest).
@pytest.mark.parametrize("beta, tolerance", [(EXACT_BETA, 1e-5), (4.0, 1e-3), (-1.0, 3e-2)])
def test_gradient_matches_differences_of_the_reference(open_surface, beta, tolerance):
    engine, queries, reference = open_surface
    gradient = np.asarray(engine.gradient(queries, beta=beta))
    assert gradient.shape == (len(queries), 3) and gradient.dtype == np.float32
    assert relative_error(gradient, reference) < tolerance


def test_closed_surface_has_no_gradient_off_it(sphere_mesh, sphere_cloud):
    vertices, faces = sphere_mesh
    for engine in (KorvexEngine(vertices, faces), KorvexEngine(shapes.soup(vertices, faces))):
        assert np.abs(np.asarray(engine.gradient(QUERIES, beta=EXACT_BETA))).max() < 1e-5
        assert np.abs(np.asarray(engine.gradient(QUERIES))).max() < 2e-2


@pytest.mark.parametrize("extents", [(1.0, 1.0, 1.0), (1.0, 3e-4, 3e-4)])
@pytest.mark.parametrize("beta", [EXACT_BETA, -1.0])
def test_no_gradient_inside_a_thin_box_next_to_its_face(extents, beta):
    # Inside the sliver-faced box each triangle's gradient is thousands; float corner derivatives left up to 3e3.
    half = np.array(extents) / 2
    corners = np.array([[x, y, z] for x in (-1, 1) for y in (-1, 1) for z in (-1, 1)]) * half
    faces = np.array([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
                      [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]], np.uint32)
    top = np.float32(half[2])
    heights = [top]
    for _ in range(17):  # 1 to 17 ulps below the top face
        heights.append(np.nextafter(heights[-1], np.float32(0)))
    heights = heights[1:] + [np.float32(half[2] - 1e-5), np.float32(0)]
    queries = np.array([[0.1, 0.0, z] for z in heights], np.float32)
    engine = KorvexEngine(corners.astype(np.float32), faces)
    assert np.all(np.asarray(engine.compute(queries, beta=EXACT_BETA)) > 0.999)  # the queries are inside
    assert np.abs(np.asarray(engine.gradient(queries, beta=beta))).max() < 1e-2


def test_surfaces_of_one_cluster_are_summed_exactly(sphere_mesh):
    vertices, faces = sphere_mesh
    soup = shapes.soup(vertices, faces[:20])
    reference = winding_reference.central_differences(
        lambda q: winding_reference.triangle_winding_numbers(soup, q), QUERIES)
    assert relative_error(KorvexEngine(soup).gradient(QUERIES), reference) < 1e-5


@pytest.mark.parametrize("make_engine", [lambda: KorvexEngine(np.zeros((0, 3, 3), np.float32)),
                                         lambda: KorvexEngine(np.zeros((0, 3), np.float32), np.zeros((0, 3), np.float32))],
                         ids=["triangles", "points"])
def test_empty_surface_has_zero_gradient(make_engine):
    engine = make_engine()
    assert np.array_equal(np.asarray(engine.gradient(QUERIES[:10])), np.zeros((10, 3), np.float32))
    assert np.asarray(engine.gradient(np.zeros((0, 3), np.float32))).shape == (0, 3)


def test_gradient_does_not_depend_on_query_order(open_surface):
    engine, queries, _ = open_surface
    order = np.random.default_rng(1).permutation(len(queries))
    gradient = np.asarray(engine.gradient(queries))
    assert np.array_equal(np.asarray(engine.gradient(queries[order])), gradient[order])
