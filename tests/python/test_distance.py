"""Closest points and signed distances: the module's members (their results, NaN queries, empty surfaces), signs
against the exact winding number on closed, inverted, open and soup surfaces, the package's methods (the caller's
array kind, units and placement), signed-distance grids and their iso-surfaces."""

import numpy as np
import pytest
import trimesh

import korvex
import shapes
from cli_support import open_elephant
from conftest import real_mesh
from korvex_module import KorvexEngine
from test_package_queries import FrameworkArray


def test_closest_point_and_signed_distance_have_docstrings():
    for name in ("closest_point", "signed_distance"):
        (signature, doc, _), = KorvexEngine.__dict__[name].__nb_signature__
        assert signature.startswith(f"def {name}(self, queries: Array[N, 3; float32; "), name
        assert "Returns" in doc and "Raises" in doc, name


@pytest.mark.parametrize("kind", ["mesh", "soup", "points"])
def test_closest_point_results(kind, sphere_mesh, sphere_cloud):
    """Every result names a primitive whose closest point it is: the point lies on it at the distance given; a
    query with a NaN coordinate gets NaN and -1; only triangles have corner weights."""
    vertices, faces = sphere_mesh
    engine = {"mesh": lambda: KorvexEngine(vertices, faces), "soup": lambda: KorvexEngine(shapes.soup(vertices, faces)),
              "points": lambda: KorvexEngine(*sphere_cloud)}[kind]()
    queries = shapes.box_queries(500, -1.5, 1.5, seed=2)
    queries[7] = [np.nan, 0.0, 0.0]
    found = {name: np.asarray(value) for name, value in engine.closest_point(queries).items()}
    assert set(found) == ({"distance", "point", "primitive"} | ({"barycentric"} if kind != "points" else set()))
    assert found["primitive"].dtype == np.int64 and found["distance"].dtype == np.float32
    assert np.isnan(found["distance"][7]) and np.isnan(found["point"][7]).all() and found["primitive"][7] == -1
    kept = np.arange(len(queries)) != 7
    distance, point, primitive = found["distance"][kept], found["point"][kept], found["primitive"][kept]
    np.testing.assert_allclose(np.linalg.norm(point - queries[kept], axis=1), distance, atol=1e-6)
    if kind == "points":
        np.testing.assert_array_equal(point, sphere_cloud[0][primitive])
        return
    corners = shapes.soup(vertices, faces)[primitive]
    weights = found["barycentric"][kept]
    assert (weights >= 0.0).all()
    np.testing.assert_allclose(weights.sum(axis=1), 1.0, atol=1e-6)
    np.testing.assert_allclose(np.einsum("qk,qkc->qc", weights, corners), point, atol=1e-6)
    # No primitive is nearer: the brute-force distance to every vertex bounds it from above.
    nearest_vertex = np.linalg.norm(queries[kept][:, None] - vertices[None], axis=2).min(axis=1)
    assert (distance <= nearest_vertex + 1e-6).all()


@pytest.mark.parametrize("kind", ["mesh", "points"])
def test_no_queries_give_empty_results(kind, sphere_mesh, sphere_cloud):
    engine = KorvexEngine(*sphere_mesh) if kind == "mesh" else KorvexEngine(*sphere_cloud)
    found = engine.closest_point(np.zeros((0, 3), np.float32))
    assert {name: np.asarray(value).shape for name, value in found.items()} == {
        "distance": (0,), "point": (0, 3), "primitive": (0,), **({"barycentric": (0, 3)} if kind == "mesh" else {})}
    assert np.asarray(engine.signed_distance(np.zeros((0, 3), np.float32))).shape == (0,)


def test_empty_surfaces_have_no_distance():
    engine = KorvexEngine(np.zeros((0, 3, 3), np.float32))
    for call in (engine.closest_point, engine.signed_distance):
        with pytest.raises(RuntimeError, match="empty"):
            call(np.zeros((1, 3), np.float32))


def _signs_agree(engine, queries, winding_numbers, absolute=False):
    signed = np.asarray(engine.signed_distance(queries, absolute=absolute))
    distance = np.asarray(engine.closest_point(queries)["distance"])
    np.testing.assert_array_equal(np.abs(signed), distance)
    measure = np.abs(winding_numbers) if absolute else winding_numbers
    np.testing.assert_array_equal(signed < 0.0, measure > 0.5)


def _flipped(faces):
    return np.ascontiguousarray(faces[:, ::-1])


SIGNED_SURFACES = {
    # name: (vertices and faces, absolute)
    "closed camel": (lambda: real_mesh("camel"), False),
    "inverted camel": (lambda: (lambda v, f: (v, _flipped(f)))(*real_mesh("camel")), False),
    "inverted camel, |w|": (lambda: (lambda v, f: (v, _flipped(f)))(*real_mesh("camel")), True),
    "elephant with holes": (lambda: (lambda m: (np.asarray(m.vertices, np.float32),
                                                 np.asarray(m.faces, np.uint32)))(open_elephant()), False),
}


@pytest.mark.parametrize("name", list(SIGNED_SURFACES))
def test_signs_are_those_of_the_exact_winding_number(name):
    """Closed surfaces take their signs from the exact method, the elephant with holes (more boundary edges than
    the exact method serves alone) from the approximation refined near 0.5: every sign is the exact one."""
    make, absolute = SIGNED_SURFACES[name]
    vertices, faces = make()
    engine = KorvexEngine(vertices, faces)
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    mesh = trimesh.Trimesh(vertices, faces, process=False)
    queries = np.vstack([shapes.box_queries(4000, low, high, seed=4),
                         (trimesh.sample.sample_surface(mesh, 4000, seed=4)[0]
                          + np.random.default_rng(4).normal(0.0, 0.005, (4000, 3))).astype(np.float32)])
    _signs_agree(engine, queries, np.asarray(engine.exact(queries)), absolute)


def test_signs_of_a_soup_of_mixed_orientation():
    box = trimesh.creation.box((1.0, 1.0, 1.0))
    triangles = box.vertices[box.faces]
    soup = np.concatenate([triangles, triangles[:, ::-1] + np.array([3.0, 0.0, 0.0])]).astype(np.float32)
    engine = KorvexEngine(soup)
    queries = shapes.box_queries(3000, [-1.0, -1.0, -1.0], [4.0, 1.0, 1.0], seed=6)
    exact = np.asarray(engine.exact(queries))
    _signs_agree(engine, queries, exact)
    _signs_agree(engine, queries, exact, absolute=True)
    assert (np.asarray(engine.signed_distance(np.array([[3.0, 0, 0]], np.float32), absolute=True)) < 0).all()


def test_point_cloud_signs_follow_its_winding_number(sphere_cloud):
    engine = KorvexEngine(*sphere_cloud)
    queries = shapes.box_queries(3000, -1.5, 1.5, seed=8)
    exact = np.asarray(engine.brute_force(queries))
    decided = np.abs(exact - 0.5) > 1e-3
    signed = np.asarray(engine.signed_distance(queries))
    np.testing.assert_array_equal((signed < 0.0)[decided], (exact > 0.5)[decided])


def test_package_methods_in_any_units_and_placement():
    """Distances scale with the surface and do not move with it; the caller's array kind comes back."""
    vertices, faces = shapes.icosphere(3)
    queries = shapes.box_queries(600, -1.5, 1.5, seed=9).astype(np.float64)
    unit = korvex.Surface.from_mesh(vertices, faces)
    unit_signed = unit.signed_distance(queries)
    for scale, offset in [(1e-3, 0.0), (1e3, 0.0), (1.0, 1e4), (1e4, -1e5)]:
        # Inputs are float32: placed far from the origin, the surface and queries are as fine as its float grid.
        tolerance = 2e-6 + 4.0 * float(np.spacing(np.float32(abs(offset) + 1.5 * scale))) / scale
        placed = korvex.Surface.from_mesh(vertices.astype(np.float64) * scale + offset, faces)
        signed = placed.signed_distance(queries * scale + offset)
        decided = np.abs(unit_signed) > tolerance
        np.testing.assert_allclose(signed / scale, unit_signed, atol=tolerance)
        np.testing.assert_array_equal((signed < 0)[decided], (unit_signed < 0)[decided])
        found = placed.closest_point(queries * scale + offset)
        np.testing.assert_allclose(found["distance"] / scale, np.abs(unit_signed), atol=tolerance)
    marked, values = unit.signed_distance(FrameworkArray(queries.astype(np.float32), device_id=0))
    assert marked == "imported"
    np.testing.assert_array_equal(values, unit_signed)
    imported = unit.closest_point(FrameworkArray(queries.astype(np.float32), device_id=0))
    assert all(marked == "imported" for marked, _ in imported.values())


def test_signed_distance_grid_and_its_iso_surfaces():
    """An SDF grid is negative exactly where the winding-number grid is inside; its zero level is the surface
    (outward faces), and other levels are offset surfaces."""
    vertices, faces = shapes.icosphere(3)
    surface = korvex.Surface.from_mesh(vertices, faces)
    sdf = surface.grid(33, field="sdf", progress=False)
    inside = surface.grid(33, exact=True, progress=False)
    assert sdf.field == "sdf" and inside.field == "winding_number"
    np.testing.assert_array_equal(sdf.values < 0.0, inside.values > 0.5)
    np.testing.assert_allclose(np.abs(sdf.values), np.abs(np.linalg.norm(sdf.points(), axis=1) - 1.0).reshape(
        sdf.shape), atol=0.02)  # the sphere's triangles lie within 0.02 of the unit sphere
    volumes = {level: sdf.isosurface(level).volume for level in (-0.2, 0.0, 0.2)}
    for level, volume in volumes.items():
        assert volume == pytest.approx(4.0 / 3.0 * np.pi * (1.0 + level) ** 3, rel=0.08), level
    with pytest.raises(ValueError, match="field"):
        surface.grid(8, field="distance", progress=False)
