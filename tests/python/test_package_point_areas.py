"""Areas estimated for the points of sampled surfaces, and the winding numbers they give."""

import numpy as np
import pytest
import trimesh

import korvex

HALF_BOX = np.array([0.5, 1.0, 0.25])
SHAPES = {  # the mesh, and which points lie inside it
    "sphere": (lambda: trimesh.creation.icosphere(5, radius=1.5), lambda q: np.linalg.norm(q, axis=1) < 1.5),
    "box": (lambda: trimesh.creation.box(2 * HALF_BOX), lambda q: np.all(np.abs(q) < HALF_BOX, axis=1)),
}
SAMPLINGS = {
    "uniform random": lambda mesh: trimesh.sample.sample_surface(mesh, 8000, seed=11),
    "even": lambda mesh: trimesh.sample.sample_surface_even(mesh, 8000, seed=11),
}


@pytest.fixture(scope="module", params=[(s, m) for s in SHAPES for m in SAMPLINGS], ids=lambda p: " ".join(p))
def sampled(request):
    shape, sampling = request.param
    mesh = SHAPES[shape][0]()
    points, faces = SAMPLINGS[sampling](mesh)
    return mesh, points, mesh.face_normals[faces], SHAPES[shape][1]


def test_estimated_total_area_is_within_a_few_percent(sampled):
    mesh, points, normals, _ = sampled
    for with_normals in (None, normals):
        total = korvex.estimate_point_areas(points, 16, with_normals).sum()
        assert total == pytest.approx(mesh.area, rel=0.05)


def test_winding_numbers_from_estimated_areas_classify_uniform_queries(sampled):
    mesh, points, normals, contains = sampled
    surface = korvex.Surface.from_points(points, normals)
    low, high = mesh.bounds
    queries = np.random.default_rng(4).uniform(low - 0.2, high + 0.2, size=(4000, 3))
    inside = contains(queries)
    agreement = np.mean(surface.occupancy(queries) == inside)
    assert agreement >= 0.99


def test_tangent_plane_measure_resists_noise_across_the_surface():
    sphere = trimesh.creation.icosphere(5)
    points, faces = trimesh.sample.sample_surface_even(sphere, 6000, seed=3)
    normals = sphere.face_normals[faces]
    spacing = np.sqrt(sphere.area / len(points))
    noisy = points + normals * np.random.default_rng(0).normal(0.0, 0.3 * spacing, size=(len(points), 1))
    in_space = korvex.estimate_point_areas(noisy, 16).sum()
    in_plane = korvex.estimate_point_areas(noisy, 16, normals).sum()
    assert abs(in_plane / sphere.area - 1.0) < 0.05 < abs(in_space / sphere.area - 1.0)


def test_neighbour_count_and_degenerate_clouds():
    points = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])
    # k larger than the cloud uses every other point
    np.testing.assert_allclose(korvex.estimate_point_areas(points, 16), korvex.estimate_point_areas(points, 2))
    with pytest.raises(ValueError, match="at least 1"):
        korvex.estimate_point_areas(points, 0)
    with pytest.raises(ValueError, match="at least 2 points"):
        korvex.estimate_point_areas(points[:1])


@pytest.mark.parametrize("size", [1e30, 1e-30, 1e18, 1.0])
@pytest.mark.parametrize("exact", [False, True])
def test_clouds_of_any_size_give_the_unit_clouds_answers(size, exact):
    """A cloud 1e30 across has areas about 1e57, beyond float32: the answers are still those of the unit cloud."""
    rng = np.random.default_rng(3)
    directions = rng.normal(size=(3000, 3))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    queries = np.array([[0.0, 0.0, 0.0], [0.3, -0.2, 0.1], [3.0, 0.0, 0.0], [0.0, -1.5, 2.0]])
    unit = korvex.Surface.from_points(directions, directions)
    sized = korvex.Surface.from_points(directions * size, directions)
    expected = np.asarray(unit.winding_number(queries, exact=exact))
    values = np.asarray(sized.winding_number(queries * size, exact=exact))
    assert np.isfinite(values).all()
    np.testing.assert_allclose(values, expected, atol=2e-3)
    assert sized.occupancy(queries * size).tolist() == [True, True, False, False]
    areas = korvex.estimate_point_areas(directions * size, normals=directions)
    np.testing.assert_allclose(areas, korvex.estimate_point_areas(directions, normals=directions) * size**2,
                               rtol=1e-4)
