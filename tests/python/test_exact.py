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


def _without_random_faces(vertices, faces, removed, seed):
    keep = np.ones(len(faces), bool)
    keep[np.random.default_rng(seed).choice(len(faces), removed, replace=False)] = False
    return faces[keep]


def _flipped(faces, fraction, seed):
    flip = np.random.default_rng(seed).random(len(faces)) < fraction
    out = faces.copy()
    out[flip] = out[flip][:, ::-1]
    return out


@pytest.mark.parametrize("surface, removed, least_edges", [
    ("bunny00", 3, 9), ("bunny00", 33, 90), ("bunny00", 340, 900), ("bunny00", 3400, 9000),
    ("bunny00 flipped", 0, 1000),
], ids=["bunny, 9 edges", "bunny, about 100 edges", "bunny, about 1000 edges", "bunny, about 10000 edges",
        "bunny with 10 % of its faces flipped"])
def test_open_surfaces_and_soups_agree_with_the_float64_reference(surface, removed, least_edges):
    vertices, faces = real_mesh("bunny00")
    faces = _flipped(faces, 0.1, seed=2) if "flipped" in surface else _without_random_faces(vertices, faces, removed, 4)
    engine = KorvexEngine(vertices, faces)
    assert engine.boundary_edge_count >= least_edges
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    queries = shapes.box_queries(300, low - 0.1 * (high - low), high + 0.1 * (high - low), seed=6)
    reference = winding_reference.triangle_winding_numbers(vertices[faces], queries)
    np.testing.assert_allclose(np.asarray(engine.exact(queries)), reference, rtol=0, atol=1e-6)


def _closed_box(low, high):
    corners = np.array([[x, y, z] for x in (low[0], high[0]) for y in (low[1], high[1]) for z in (low[2], high[2])],
                       np.float32)
    faces = np.array([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
                      [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]], np.uint32)
    return corners[faces]


def _t_junction_cube():
    """The cube [-1, 1]^3 whose +x face is a fan about the midpoint of its edge with the +y face, which keeps
    that edge whole: three boundary edges meet in a T."""
    triangles = [t for t in _closed_box((-1, -1, -1), (1, 1, 1)) if not np.all(t[:, 0] == 1.0)]
    a, b, c, d = (np.array(p, np.float32) for p in ([1, 1, -1], [1, 1, 1], [1, -1, 1], [1, -1, -1]))
    m = 0.5 * (a + b)
    # Outward (+x) fans: the face runs a -> b -> c -> d seen from outside.
    triangles += [np.array(t) for t in ([m, b, c], [m, c, d], [m, d, a])]
    return np.array(triangles, np.float32)


def _needle_with_far_triangles():
    needle = _closed_box((-0.5, -1.5e-4, -1.5e-4), (0.5, 1.5e-4, 1.5e-4))
    far = np.random.default_rng(8).uniform(-1, 1, (300, 3, 3)).astype(np.float32) * 0.1 + np.float32(20.0)
    return np.concatenate([needle, far])


def test_surfaces_with_more_boundary_edges_than_triangles_keep_the_method():
    # The needle's 12 triangles beside 300 unwelded far ones (900 boundary edges), and a cube whose T-junction
    # makes three boundary edges: both exact near their thin or split faces.
    needle = _needle_with_far_triangles()
    centre = np.array([[0.0, 0.0, 0.0], [0.3, 5e-5, -5e-5], [0.0, 0.0, 2e-4]], np.float32)
    engine = KorvexEngine(needle)
    assert engine.boundary_edge_count == 900
    np.testing.assert_allclose(np.asarray(engine.exact(centre)),
                               winding_reference.triangle_winding_numbers(needle, centre), rtol=0, atol=1e-6)
    cube = _t_junction_cube()
    engine = KorvexEngine(cube)
    assert engine.boundary_edge_count == 3
    rng = np.random.default_rng(3)
    below = rng.uniform(-0.99, 0.99, (2000, 3)).astype(np.float32)
    axis = rng.integers(0, 3, 2000)
    side = rng.choice([-1.0, 1.0], 2000)
    below[np.arange(2000), axis] = side * (1.0 - 1e-5)
    np.testing.assert_allclose(np.asarray(engine.exact(below)),
                               winding_reference.triangle_winding_numbers(cube, below), rtol=0, atol=1e-6)


def _open_hemisphere():
    vertices, faces = shapes.icosphere(3)
    upper = faces[vertices[faces].mean(axis=1)[:, 2] > 0.0]
    return vertices.astype(np.float32), upper


def test_queries_on_and_near_open_edges():
    vertices, faces = _open_hemisphere()
    triangles = vertices[faces]
    engine = KorvexEngine(vertices, faces)
    edges = np.sort(np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]]), axis=1)
    unique, counts = np.unique(edges, axis=0, return_counts=True)
    rim = unique[counts == 1]
    assert len(rim) == engine.boundary_edge_count
    # Near the open edges: 1e-6 to 1e-4 from their midpoints, off in and across the surface.
    a, b = vertices[rim[:, 0]].astype(np.float64), vertices[rim[:, 1]].astype(np.float64)
    middle = 0.5 * (a + b)
    along = (b - a) / np.linalg.norm(b - a, axis=1, keepdims=True)
    outward = middle - np.sum(middle * along, axis=1, keepdims=True) * along
    outward /= np.linalg.norm(outward, axis=1, keepdims=True)
    normal = np.cross(along, outward)
    near = np.concatenate([middle + d * offset for d in (1e-6, 1e-5, 1e-4)
                           for offset in (outward, -normal, normal, (outward + normal) / np.sqrt(2))])
    near = near.astype(np.float32)
    np.testing.assert_allclose(np.asarray(engine.exact(near)), winding_reference.triangle_winding_numbers(triangles, near),
                               rtol=0, atol=1e-6)
    # On a rim vertex the value is one of the limits around it: within the range of the values 1e-6 away.
    rim_vertices = np.unique(rim)[:12]
    directions = shapes.sphere_points(200)[0].astype(np.float64)
    for v in rim_vertices:
        on = vertices[v][None, :]
        around = winding_reference.triangle_winding_numbers(triangles, vertices[v].astype(np.float64) + 1e-6 * directions)
        value = float(np.asarray(engine.exact(on))[0])
        assert around.min() - 1e-6 <= value <= around.max() + 1e-6, (v, value, around.min(), around.max())


def test_far_queries_take_the_boundary_trees_far_fields_within_the_tolerance():
    # 2 to 20 sizes away most of the boundary tree is taken from its far fields, whose proven error bound
    # keeps the sum within the tolerance.
    vertices, faces = real_mesh("bunny00")
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    faces = _without_random_faces(vertices, faces, 340, 4)
    directions = np.random.default_rng(7).normal(size=(300, 3))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    size = float(np.max(high - low))
    distances = size * np.geomspace(2.0, 20.0, 300)[:, None]
    queries = (0.5 * (low + high) + distances * directions).astype(np.float32)
    reference = winding_reference.triangle_winding_numbers(vertices[faces], queries)
    values = np.asarray(KorvexEngine(vertices, faces).exact(queries))
    np.testing.assert_allclose(values, reference, rtol=0, atol=1e-6)
