"""Orientation of surfaces as files have them: inverted closed meshes, faces flipped at random, soups, nested and
disjoint pieces, open and non-manifold pieces. The occupancy of the oriented surface must equal that of the
correctly oriented one; kept as given, the fault must show."""

import numpy as np
import pytest
import trimesh

import korvex
from cli_support import run_korvex
from korvex.orientation import orient, welded_vertex_ids
from package_fixtures import mesh_path
from shapes import icosphere, tetrahedron


def flipped(faces, fraction, seed=0):
    faces = np.array(faces)
    chosen = np.random.default_rng(seed).random(len(faces)) < fraction
    faces[chosen] = faces[chosen][:, ::-1]
    return faces


def combined(*meshes):
    """(vertices, faces) of several (vertices, faces) pairs side by side."""
    vertices, faces, offset = [], [], 0
    for v, f in meshes:
        vertices.append(np.asarray(v, np.float64))
        faces.append(np.asarray(f, np.int64) + offset)
        offset += len(v)
    return np.concatenate(vertices), np.concatenate(faces)


def moved(mesh, offset):
    return np.asarray(mesh[0], np.float64) + offset, mesh[1]


def inverted(mesh):
    return mesh[0], np.asarray(mesh[1])[:, ::-1]


def cube():
    box = trimesh.creation.box()
    return np.asarray(box.vertices), np.asarray(box.faces)


def bunny():
    path = mesh_path("bunny00")
    if not path.exists():
        pytest.skip(f"{path} is missing: run scripts/fetch_test_data.sh")
    mesh = trimesh.load(path, process=False)
    return np.asarray(mesh.vertices), np.asarray(mesh.faces)


def open_sphere():
    """An icosphere without its faces above z = 0.8: one open piece."""
    vertices, faces = icosphere(3)
    return vertices, faces[vertices[faces].mean(axis=1)[:, 2] < 0.8]


def sphere_in_box():
    """A box of side 3 with a spherical cavity (the sphere faces inward)."""
    box = trimesh.creation.box((3.0, 3.0, 3.0))
    return combined(inverted(icosphere(2)), (box.vertices, box.faces))


def cubes_on_an_edge():
    """Two unit cubes that share one edge (four faces meet there: a non-manifold edge)."""
    return combined(cube(), moved(cube(), [1.0, 1.0, 0.0]))


# name: (correctly oriented mesh, the mesh as given, whether given as a soup, figures of the report)
CASES = {
    "inverted cube": (cube, lambda: inverted(cube()), False, {"inverted_pieces": 1}),
    "inverted tetrahedron soup": (tetrahedron, lambda: inverted(tetrahedron()), True, {"inverted_pieces": 1}),
    "sphere soup, 30 % flipped": (lambda: icosphere(3), lambda: (icosphere(3)[0], flipped(icosphere(3)[1], 0.3)),
                                  True, {"inverted_pieces": 0}),
    "bunny soup, 30 % flipped": (bunny, lambda: (bunny()[0], flipped(bunny()[1], 0.3)), True, {"closed_pieces": 1}),
    "disjoint spheres, one inverted": (
        lambda: combined(icosphere(2), moved(icosphere(2), 3.0)),
        lambda: combined(icosphere(2), inverted(moved(icosphere(2), 3.0))), False, {"inverted_pieces": 1}),
    "box with a cavity, all inverted": (sphere_in_box, lambda: inverted(sphere_in_box()), False,
                                        {"inverted_pieces": 2, "closed_pieces": 2}),
    "open sphere, inverted": (open_sphere, lambda: inverted(open_sphere()), False, {"inward_open_pieces": 1}),
    "cubes on an edge, one inverted": (
        cubes_on_an_edge, lambda: combined(cube(), inverted(moved(cube(), [1.0, 1.0, 0.0]))), True,
        {"inward_open_pieces": 1, "non_manifold_edges": 1}),
}


def surface(mesh, soup, keep_orientation=False):
    vertices, faces = mesh
    if soup:
        return korvex.Surface.from_soup(np.asarray(vertices)[np.asarray(faces)], keep_orientation=keep_orientation)
    return korvex.Surface.from_mesh(vertices, faces, keep_orientation=keep_orientation)


def queries_near(mesh, count=4000, seed=1):
    vertices, faces = (np.asarray(a) for a in mesh)
    rng = np.random.default_rng(seed)
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    pad = 0.1 * (high - low).max()
    uniform = rng.uniform(low - pad, high + pad, size=(count // 2, 3))
    on_surface, _ = trimesh.sample.sample_surface(trimesh.Trimesh(vertices, faces, process=False),
                                                  count - count // 2, seed=seed)
    return np.vstack([uniform, on_surface + rng.normal(0.0, 0.02 * (high - low).max(), on_surface.shape)])


@pytest.mark.parametrize("name", CASES)
def test_oriented_occupancy_equals_that_of_the_correct_mesh(name):
    correct, given, soup, figures = CASES[name]
    truth = correct()
    as_given = given()
    queries = queries_near(truth)
    expected = surface(truth, soup, keep_orientation=True).occupancy(queries)
    oriented = surface(as_given, soup)
    np.testing.assert_array_equal(oriented.occupancy(queries), expected)
    kept = surface(as_given, soup, keep_orientation=True)
    assert np.count_nonzero(kept.occupancy(queries) != expected) > 0.02 * len(queries), "the fault must show"
    for report in (oriented.orientation, kept.orientation):
        assert not report.consistent
        assert {key: getattr(report, key) for key in figures} == figures
        assert report.turned_faces > 0
    assert kept.orientation.kept and "kept as given" in kept.orientation.describe()
    assert not oriented.orientation.kept and "repaired" in oriented.orientation.describe()


@pytest.mark.parametrize("mesh", [cube, sphere_in_box, open_sphere, lambda: combined(cube(), moved(cube(), 0.25))],
                         ids=["cube", "box with a cavity", "open sphere", "overlapping cubes"])
def test_consistent_meshes_are_left_as_they_are(mesh):
    vertices, faces = mesh()
    oriented, report = orient(np.asarray(vertices, np.float32), np.asarray(faces))
    np.testing.assert_array_equal(oriented, faces)
    assert report.consistent and report.turned_faces == 0 and report.describe() == "consistent, facing outward"


def test_a_moebius_strip_is_kept_and_reported():
    turns, angles = 24, np.linspace(0.0, 2.0 * np.pi, 24, endpoint=False)
    rims = [np.stack([(1 + w * np.cos(angles / 2)) * np.cos(angles), (1 + w * np.cos(angles / 2)) * np.sin(angles),
                      w * np.sin(angles / 2)], axis=1) for w in (-0.3, 0.3)]
    vertices = np.concatenate(rims).astype(np.float32)
    k = np.arange(turns)
    following = (k + 1) % turns
    # The strip's half twist joins the rims crosswise at the seam.
    a, b = k, np.where(following == 0, turns, following)
    c, d = k + turns, np.where(following == 0, 0, following + turns)
    faces = np.concatenate([np.stack([a, b, d], 1), np.stack([a, d, c], 1)])
    oriented, report = orient(vertices, faces)
    assert report.non_orientable_pieces == 1 and not report.consistent
    assert len(oriented) == len(faces)


def test_welding_takes_equal_coordinates_and_signed_zeros_as_one_vertex():
    vertices = np.array([[0.0, 0.0, 0.0], [-0.0, 0.0, -0.0], [1.0, 0.0, 0.0], [1.0, 0.0, 1e-7]], np.float32)
    ids = welded_vertex_ids(vertices)
    assert ids[0] == ids[1] and len(set(ids.tolist())) == 3
    # Many repeats, negative values, subnormals and extremes: the same partition as NumPy's unique rows.
    rng = np.random.default_rng(5)
    values = np.array([-3.5, -1e-40, 0.0, 1e-40, 2.0, 3.4e38, -3.4e38], np.float32)
    vertices = values[rng.integers(len(values), size=(20000, 3))]
    ids = welded_vertex_ids(vertices)
    expected = np.unique(vertices, axis=0, return_inverse=True)[1].ravel()
    assert len(set(zip(ids.tolist(), expected.tolist()))) == len(set(ids.tolist())) == len(set(expected.tolist()))


@pytest.mark.parametrize("build, message", [
    (lambda: korvex.Surface.from_mesh(np.ones((3, 3)), [[0, 1, 2]]), "all vertices of its 1 triangles are one point"),
    (lambda: korvex.Surface.from_soup(np.zeros((5, 3, 3))), "are one point"),
    (lambda: korvex.Surface.from_mesh([[0, 0, 0], [1, 0, 0], [2, 0, 0]], [[0, 1, 2], [0, 0, 1]]), "zero area"),
    (lambda: korvex.Surface.from_soup([[[0, 0, 0], [1, 1, 1], [2, 2, 2]]], keep_orientation=True), "zero area"),
])
def test_surfaces_without_area_are_refused_with_their_cause(build, message):
    with pytest.raises(ValueError, match=message):
        build()


def test_grid_orients_unless_asked_to_keep_the_orientation(tmp_path):
    vertices, faces = inverted(tetrahedron())
    trimesh.Trimesh(vertices, faces, process=False).export(tmp_path / "inverted.off")
    for option, centre in (([], 1.0), (["--keep-orientation"], -1.0)):
        out = tmp_path / f"grid{len(option)}.npy"
        assert run_korvex("grid", tmp_path / "inverted.off", "--resolution", 5, "--out", out, "--no-progress",
                          *option) == 0
        assert np.load(out)[2, 2, 2] == pytest.approx(centre, abs=1e-3)
