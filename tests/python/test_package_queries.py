"""korvex.Surface queries: winding numbers of any input array kind and dtype, exact evaluation, and refined
occupancy that equals the exact classification."""

import numpy as np
import pytest
import trimesh

import korvex
from dlpack_arrays import ForeignArray
from package_fixtures import mesh_path, open_box, queries_around


def real_trimesh(name):
    path = mesh_path(name)
    if not path.exists():
        pytest.skip(f"{path} is missing: run scripts/fetch_test_data.sh")
    return trimesh.load(path, process=False, force="mesh")


def sampled_sphere_cloud():
    sphere = trimesh.creation.icosphere(4)
    points, faces = trimesh.sample.sample_surface(sphere, 4000, seed=5)
    return sphere, korvex.Surface.from_points(points, sphere.face_normals[faces])


SURFACES = {
    "elephant": lambda: (lambda m: (m, korvex.Surface.from_trimesh(m)))(real_trimesh("elephant")),
    "fandisk": lambda: (lambda m: (m, korvex.Surface.from_trimesh(m)))(real_trimesh("fandisk")),
    "open box": lambda: (lambda m: (m, korvex.Surface.from_trimesh(m)))(open_box()),
    "sphere cloud": sampled_sphere_cloud,
}


@pytest.fixture(scope="module", params=list(SURFACES))
def surface_and_mesh(request):
    mesh, surface = SURFACES[request.param]()
    return surface, mesh


class _Namespace:
    """An array-API namespace whose from_dlpack marks what it imported."""

    @staticmethod
    def from_dlpack(result):
        return ("imported", np.from_dlpack(result))


class FrameworkArray(ForeignArray):
    """A host array of a framework that offers the array-API namespace."""

    def __array_namespace__(self, api_version=None):
        return _Namespace


def test_winding_numbers_of_every_array_kind(surface_and_mesh):
    surface, mesh = surface_and_mesh
    queries = queries_around(mesh, 400)
    expected = surface.winding_number(queries.astype(np.float32))
    kinds = {
        "float32": queries.astype(np.float32),
        "float64": queries,
        "float64 strided": np.asfortranarray(queries),
        "list": queries.tolist(),
        "host DLPack": ForeignArray(queries.astype(np.float32), device_id=0),
    }
    for name, value in kinds.items():
        values = surface.winding_number(value)
        assert isinstance(values, np.ndarray) and values.dtype == np.float32, name
        np.testing.assert_array_equal(values, expected, err_msg=name)
    marked, values = surface.winding_number(FrameworkArray(queries.astype(np.float32), device_id=0))
    assert marked == "imported"
    np.testing.assert_array_equal(values, expected)
    marked, inside = surface.occupancy(FrameworkArray(queries.astype(np.float32), device_id=0))
    assert marked == "imported"
    np.testing.assert_array_equal(inside, surface.occupancy(queries))


def test_exact_values_are_the_engines_exact_method(surface_and_mesh):
    """Triangle surfaces answer exact=True by the engine's ray-crossing method, point clouds by brute force; both
    agree with the brute-force sums within their float rounding, and closed meshes give integers."""
    surface, mesh = surface_and_mesh
    queries = queries_around(mesh, 300, seed=1).astype(np.float32)
    values = surface.winding_number(queries, exact=True)
    brute_force = np.from_dlpack(surface.engine.brute_force(queries, epsilon=surface.epsilon or -1.0))
    if surface.kind == "points":
        np.testing.assert_array_equal(values, brute_force)
        return
    np.testing.assert_array_equal(values, np.from_dlpack(surface.engine.exact(queries)))
    np.testing.assert_allclose(values, brute_force, atol=1e-4)
    if mesh.is_watertight:
        np.testing.assert_array_equal(values, np.round(values))


@pytest.mark.parametrize("beta", [None, 1.0, 1.7, 3.0])
def test_refined_occupancy_is_the_exact_classification(surface_and_mesh, beta):
    surface, mesh = surface_and_mesh
    queries = queries_around(mesh, 1500, seed=2)
    exact = surface.winding_number(queries, exact=True)
    approximate = surface.winding_number(queries, beta=beta, exact=False)
    # A threshold between the approximate and the exact value of the query that the tree gets most wrong:
    # unrefined occupancy must misclassify that query, refined occupancy must not.
    worst = int(np.argmax(np.abs(approximate - exact)))
    between = 0.5 * (float(approximate[worst]) + float(exact[worst]))
    assert surface.occupancy(queries, between, refine=False, beta=beta)[worst] != (exact[worst] > between)
    for threshold in (0.5, 0.25, between):
        np.testing.assert_array_equal(surface.occupancy(queries, threshold, beta=beta), exact > threshold)
    np.testing.assert_array_equal(surface.occupancy(queries, 0.5, absolute=True, beta=beta), np.abs(exact) > 0.5)
    np.testing.assert_array_equal(surface.occupancy(queries, abs(between), absolute=True, beta=beta),
                                  np.abs(exact) > abs(between))


def test_unrefined_occupancy_is_the_approximate_classification():
    surface = korvex.Surface.from_trimesh(open_box())
    queries = queries_around(open_box(), 500, seed=3)
    approximate = surface.winding_number(queries, beta=1.0)
    np.testing.assert_array_equal(surface.occupancy(queries, refine=False, beta=1.0), approximate > 0.5)


def test_absolute_occupancy_of_a_soup_with_flipped_triangles():
    box = trimesh.creation.box((1.0, 1.0, 1.0))
    triangles = box.vertices[box.faces]
    flipped = triangles[:, ::-1] + np.array([3.0, 0.0, 0.0])  # a second box, turned inside out
    soup = korvex.Surface.from_soup(np.concatenate([triangles, flipped]), keep_orientation=True)
    queries = [[0.0, 0.0, 0.0], [3.0, 0.0, 0.0], [1.5, 0.0, 0.0]]
    np.testing.assert_array_equal(soup.occupancy(queries), [True, False, False])
    np.testing.assert_array_equal(soup.occupancy(queries, absolute=True), [True, True, False])
    oriented = korvex.Surface.from_soup(np.concatenate([triangles, flipped]))
    np.testing.assert_array_equal(oriented.occupancy(queries), [True, True, False])


class EngineWithExact:
    """An engine that offers an exact method, recording the calls it gets."""

    def __init__(self, engine):
        self.engine, self.calls = engine, []

    def exact(self, queries):
        self.calls.append("exact")
        return self.engine.brute_force(queries)

    def brute_force(self, queries, epsilon=-1.0):
        self.calls.append("brute_force")
        return self.engine.brute_force(queries, epsilon=epsilon)

    @property
    def boundary_edge_count(self):
        return self.engine.boundary_edge_count


@pytest.mark.parametrize("surface, expected_call", [
    (lambda: korvex.Surface.from_trimesh(open_box()), "exact"),
    (lambda: korvex.Surface.from_points(np.eye(3), np.eye(3), areas=1.0), "brute_force"),
], ids=["triangles", "points"])
def test_exact_uses_the_engines_exact_method_on_triangles(surface, expected_call):
    surface = surface()
    surface.engine = EngineWithExact(surface.engine)
    surface.winding_number([[0.0, 0.0, 0.0]], exact=True)
    assert surface.engine.calls == [expected_call]


@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.winding_number(np.zeros((4, 2))), ValueError, r"shape \(N, 3\)"),
    (lambda s: s.winding_number([[0.0, np.inf, 0.0]]), ValueError, "finite"),
    (lambda s: s.winding_number(np.zeros((2, 3), bool)), TypeError, "dtype"),
    (lambda s: s.winding_number(ForeignArray(np.zeros((2, 3), np.float32), device_type=2)), TypeError, "device"),
    (lambda s: s.winding_number(np.zeros((2, 3)), beta=0.0), ValueError, "beta"),
    (lambda s: s.winding_number(np.zeros((2, 3)), beta=float("nan")), ValueError, "beta"),
    (lambda s: s.occupancy(np.zeros((2, 3)), threshold=float("nan")), ValueError, "threshold"),
], ids=["shape", "infinite", "bool", "cuda array", "beta zero", "beta nan", "threshold nan"])
def test_bad_queries_raise_with_the_cause(call, error, message):
    with pytest.raises(error, match=message):
        call(korvex.Surface.from_trimesh(open_box()))


def test_empty_queries():
    surface = korvex.Surface.from_trimesh(open_box())
    assert surface.winding_number(np.zeros((0, 3))).shape == (0,)
    assert surface.occupancy(np.zeros((0, 3))).shape == (0,)
