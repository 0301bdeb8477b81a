"""Vector-Jacobian products of the winding numbers with respect to the surface (vjp, grad_points,
grad_scaled_normals) and the scaled normals, against central differences of the float64 reference."""

import numpy as np
import pytest

import shapes
import winding_reference
from korvex_module import KorvexEngine

EXACT_BETA = 1e6

QUERIES = shapes.box_queries(300, -1.6, 1.6, seed=8)
QUERIES = QUERIES[np.abs(np.linalg.norm(QUERIES, axis=1) - 1.0) > 0.05]
GRAD_OUTPUT = np.random.default_rng(9).normal(size=len(QUERIES)).astype(np.float32)


def relative_error(actual, expected):
    return np.linalg.norm(np.asarray(actual, np.float64) - expected) / np.linalg.norm(expected)


def source_differences(loss, sources, step):
    """d loss / d sources (R, 3) by central differences of loss (float64 (R, 3) -> float)."""
    sources = np.asarray(sources, np.float64)
    gradient = np.zeros_like(sources)
    for index in np.ndindex(*sources.shape):
        plus, minus = sources.copy(), sources.copy()
        plus[index] += step
        minus[index] -= step
        gradient[index] = (loss(plus) - loss(minus)) / (2.0 * step)
    return gradient


def corner_differences(triangles, step=1e-5):
    """d loss / d corners (3N, 3) of a soup by central differences, every triangle's term apart."""
    triangles = np.asarray(triangles, np.float64)
    gradient = np.zeros_like(triangles)
    for corner, axis in np.ndindex(3, 3):
        plus, minus = triangles.copy(), triangles.copy()
        plus[:, corner, axis] += step
        minus[:, corner, axis] -= step
        difference = (winding_reference.triangle_solid_angles(plus, QUERIES) -
                      winding_reference.triangle_solid_angles(minus, QUERIES))
        gradient[:, corner, axis] = GRAD_OUTPUT @ difference / (2.0 * step)
    return gradient.reshape(-1, 3)


@pytest.fixture(scope="module")
def open_mesh():
    vertices, faces = shapes.icosphere(2)
    return vertices, faces[vertices[faces].mean(axis=1)[:, 2] > -0.3]


@pytest.fixture(scope="module")
def open_cloud():
    points, normals = shapes.sphere_points(300)
    keep = points[:, 2] > -0.3
    return np.ascontiguousarray(points[keep]), np.ascontiguousarray(normals[keep])


def test_triangle_corners_and_vertices_match_differences(open_mesh):
    vertices, faces = open_mesh
    soup = shapes.soup(vertices, faces)
    corners, normals = (np.asarray(a) for a in KorvexEngine(soup).vjp(QUERIES, GRAD_OUTPUT))
    assert corners.shape == (3 * len(faces), 3) and normals.shape == (len(faces), 3)
    assert not normals.any()
    expected_corners = corner_differences(soup)
    assert relative_error(corners, expected_corners) < 1e-6
    at_vertices, _ = (np.asarray(a) for a in KorvexEngine(vertices, faces).vjp(QUERIES, GRAD_OUTPUT))
    expected = np.zeros(vertices.shape)
    np.add.at(expected, faces.reshape(-1), expected_corners)
    assert at_vertices.shape == vertices.shape and relative_error(at_vertices, expected) < 1e-6


def test_closed_mesh_vertices_have_no_gradient_off_the_surface():
    vertices, faces = shapes.icosphere(3)
    for grad_output in (GRAD_OUTPUT, np.ones_like(GRAD_OUTPUT)):
        at_vertices, _ = KorvexEngine(vertices, faces).vjp(QUERIES, grad_output)
        assert np.abs(np.asarray(at_vertices)).max() <= 1e-6


@pytest.fixture(scope="module", params=["unit", "far away"])
def placed_cloud(request, open_cloud):
    """(points, normals, queries, epsilon, reference dL/dp, reference dL/dn) at unit size, and 1000 times larger
    far from the origin (a frame that is not the identity)."""
    points, normals = open_cloud
    scale = 1.0 if request.param == "unit" else 1000.0
    points, normals, queries = (np.ascontiguousarray(a, np.float32)
                                for a in (points * scale + 5e4 * (scale > 1), normals * scale**2,
                                          QUERIES * scale + 5e4 * (scale > 1)))
    epsilon = 0.004 * scale

    def loss(p, n):
        return GRAD_OUTPUT @ winding_reference.point_winding_numbers(p, n, queries, epsilon=epsilon)

    return (points, normals, queries, epsilon, source_differences(lambda p: loss(p, normals), points, 1e-5 * scale),
            source_differences(lambda n: loss(points, n), normals, 1e-4 * scale**2))


@pytest.mark.parametrize("beta, tolerance", [(EXACT_BETA, 1e-5), (4.0, 1e-3), (-1.0, 1e-2)])
def test_points_and_normals_match_differences(placed_cloud, beta, tolerance):
    points, normals, queries, epsilon, reference_points, reference_normals = placed_cloud
    engine = KorvexEngine(points, normals)
    d_points, d_normals = (np.asarray(a) for a in engine.vjp(queries, GRAD_OUTPUT, beta=beta, epsilon=epsilon))
    assert relative_error(d_normals, reference_normals) < tolerance
    assert relative_error(d_points, reference_points) < tolerance


def test_grad_members_differentiate_the_last_compute_call(open_mesh, open_cloud):
    vertices, faces = open_mesh
    for engine in (KorvexEngine(vertices, faces), KorvexEngine(*open_cloud)):
        engine.compute(QUERIES[:7], beta=3.0)  # replaced by the next call
        engine.compute(QUERIES, beta=4.0, epsilon=0.01)
        d_points, d_normals = (np.asarray(a) for a in engine.vjp(QUERIES, GRAD_OUTPUT, beta=4.0, epsilon=0.01))
        assert np.array_equal(np.asarray(engine.grad_points(GRAD_OUTPUT)), d_points)
        assert np.array_equal(np.asarray(engine.grad_scaled_normals(GRAD_OUTPUT)), d_normals)
        # Queries the binding converted (float64) are held as well, and beta and epsilon default again.
        engine.compute(QUERIES.astype(np.float64))
        assert np.array_equal(np.asarray(engine.grad_points(GRAD_OUTPUT)),
                              np.asarray(engine.vjp(QUERIES, GRAD_OUTPUT)[0]))


def test_products_do_not_depend_on_the_queries_order(open_cloud):
    engine = KorvexEngine(*open_cloud)
    order = np.random.default_rng(2).permutation(len(QUERIES))
    first = [np.asarray(a) for a in engine.vjp(QUERIES, GRAD_OUTPUT)]
    again = [np.asarray(a) for a in engine.vjp(QUERIES[order], GRAD_OUTPUT[order])]
    for a, b in zip(first, again):
        np.testing.assert_allclose(a, b, rtol=1e-5, atol=1e-7)
    assert all(np.array_equal(a, np.asarray(b)) for a, b in zip(first, engine.vjp(QUERIES, GRAD_OUTPUT)))


@pytest.mark.parametrize("make_engine", [
    lambda: KorvexEngine(np.zeros((0, 3, 3), np.float32)),
    lambda: KorvexEngine(np.zeros((4, 3), np.float32), np.zeros((0, 3), np.uint32)),
    lambda: KorvexEngine(np.zeros((0, 3), np.float32), np.zeros((0, 3), np.float32)),
], ids=["soup", "mesh of unused vertices", "points"])
def test_empty_surfaces_and_no_queries_give_zeros(make_engine):
    engine = make_engine()
    d_points, d_normals = (np.asarray(a) for a in engine.vjp(QUERIES, GRAD_OUTPUT))
    assert not d_points.any() and not d_normals.any()
    assert d_points.shape == ((4, 3) if len(d_points) == 4 else (0, 3))
    sphere = KorvexEngine(*shapes.sphere_points(50))
    d_points, d_normals = (np.asarray(a) for a in sphere.vjp(np.zeros((0, 3), np.float32), np.zeros(0, np.float32)))
    assert d_points.shape == (50, 3) and not d_points.any() and not d_normals.any()


def test_scaled_normals_are_the_input_normals(open_cloud):
    points, normals = open_cloud
    np.testing.assert_array_equal(np.asarray(KorvexEngine(points, normals).scaled_normals), normals)
    far = KorvexEngine(points * 1000 + 5e4, normals * 1e6)  # a frame of power-of-two scale: exact back and forth
    np.testing.assert_allclose(np.asarray(far.scaled_normals), normals * 1e6, rtol=1e-6)
    assert np.asarray(KorvexEngine(np.zeros((0, 3), np.float32), np.zeros((0, 3), np.float32)).scaled_normals).shape \
        == (0, 3)


def test_refused_calls_say_why(open_cloud):
    engine = KorvexEngine(*open_cloud)
    cases = [
        (lambda: engine.grad_points(GRAD_OUTPUT),
         "grad_points differentiates the winding numbers of the engine's last compute call, and there was none: "
         "call compute first, or vjp with the queries."),
        (lambda: engine.grad_scaled_normals(GRAD_OUTPUT),
         "grad_scaled_normals differentiates the winding numbers of the engine's last compute call, and there was "
         "none: call compute first, or vjp with the queries."),
        (lambda: engine.vjp(QUERIES, GRAD_OUTPUT[:5]), "grad_output must have one value per query."),
    ]
    for call, message in cases:
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == message
    engine.compute(QUERIES)
    with pytest.raises(RuntimeError) as raised:
        engine.grad_points(GRAD_OUTPUT[:5])
    assert str(raised.value) == f"grad_points: grad_output holds 5 values, but the last compute call had {len(QUERIES)} queries."
