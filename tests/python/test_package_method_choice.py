"""The package's choice of method, a point cloud's epsilon that follows its units, and occupancy that is the
exact classification on thin parts and on files that load unwelded."""

import numpy as np
import pytest
import trimesh

import korvex
from cli_support import run_korvex, unpacked_occupancies
from package_fixtures import mesh_path, open_box
from winding_reference import triangle_winding_numbers


class RecordingEngine:
    """An engine that records which of its methods and figures a surface asks for."""

    def __init__(self, engine):
        self.engine, self.calls = engine, []

    def __getattr__(self, name):
        self.calls.append(name)
        return getattr(self.engine, name)


def real_mesh(name):
    path = mesh_path(name)
    if not path.exists():
        pytest.skip(f"{path} is missing: run scripts/fetch_test_data.sh")
    return trimesh.load(path, process=False, force="mesh")


def with_holes(mesh, removed):
    keep = np.ones(len(mesh.faces), bool)
    keep[np.random.default_rng(0).choice(len(mesh.faces), removed, replace=False)] = False
    return trimesh.Trimesh(mesh.vertices, mesh.faces[keep], process=False)


def grid_patches(count, cells=8, spacing=3.0, offset=(20.0, 0.0, 0.0)):
    """`count` flat square patches of cells x cells quads, apart from each other: an open surface of 4 * cells
    boundary edges per 2 * cells^2 triangles."""
    lines = np.linspace(0.0, 1.0, cells + 1)
    u, v = np.meshgrid(lines, lines, indexing="ij")
    vertices = np.stack([u.ravel(), v.ravel(), np.zeros(u.size)], axis=1)
    index = np.arange(u.size).reshape(cells + 1, cells + 1)
    a, b, c, d = index[:-1, :-1].ravel(), index[1:, :-1].ravel(), index[1:, 1:].ravel(), index[:-1, 1:].ravel()
    faces = np.concatenate([np.stack([a, b, c], 1), np.stack([a, c, d], 1)])
    meshes = [trimesh.Trimesh(vertices + np.array(offset) + [0.0, 0.0, spacing * k], faces, process=False)
              for k in range(count)]
    return trimesh.util.concatenate(meshes)


def needle():
    """A closed box 1 x 3e-4 x 3e-4: inside its triangles' solid angles are hard to sum."""
    return trimesh.creation.box((1.0, 3e-4, 3e-4))


CHOICES = {
    # name: (surface, queries, method the package picks)
    "closed mesh": (lambda: korvex.Surface.from_trimesh(real_mesh("elephant")), 100_000, "exact"),
    "open box": (lambda: korvex.Surface.from_trimesh(open_box()), 100_000, "exact"),
    "few unwelded triangles": (
        lambda: korvex.Surface.from_soup(np.random.default_rng(4).uniform(-1, 1, (30, 3, 3))), 100_000, "exact"),
    "hundreds of unwelded triangles": (
        lambda: korvex.Surface.from_soup(np.random.default_rng(4).uniform(-1, 1, (300, 3, 3))), 100_000, "compute"),
    "thousands of boundary edges": (lambda: korvex.Surface.from_trimesh(grid_patches(200)), 2000, "compute"),
    "closed mesh, a few queries": (lambda: korvex.Surface.from_trimesh(real_mesh("bunny00")), 10, "compute"),
    "point cloud": (lambda: korvex.Surface.from_points(*sphere_cloud(2000)), 2000, "compute"),
}


def sphere_cloud(count, scale=1.0):
    sphere = trimesh.creation.icosphere(4)
    points, faces = trimesh.sample.sample_surface(sphere, count, seed=5)
    return scale * points, sphere.face_normals[faces]


@pytest.mark.parametrize("name", list(CHOICES))
def test_the_default_is_the_cheaper_method_and_exact_forces_either(name):
    make, count, method = CHOICES[name]
    surface = make()
    queries = np.random.default_rng(1).uniform(-1.2, 1.2, (count, 3)).astype(np.float32)
    surface.engine = RecordingEngine(surface.engine)
    values = surface.winding_number(queries)
    used = [call for call in surface.engine.calls if call in ("exact", "compute", "brute_force")]
    assert used == [method], name
    if name == "closed mesh, a few queries":  # too few queries to repay counting the boundary edges
        assert "boundary_edge_count" not in surface.engine.calls
    engine = surface.engine.engine
    epsilon = -1.0 if surface.epsilon is None else surface.epsilon
    exact = np.from_dlpack(engine.brute_force(queries, epsilon=epsilon) if surface.kind == "points"
                           else engine.exact(queries))
    approximate = np.from_dlpack(engine.compute(queries, epsilon=epsilon))
    np.testing.assert_array_equal(values, exact if method == "exact" else approximate, err_msg=name)
    np.testing.assert_array_equal(surface.winding_number(queries, exact=True), exact, err_msg=name)
    np.testing.assert_array_equal(surface.winding_number(queries, exact=False), approximate, err_msg=name)
    np.testing.assert_array_equal(surface.winding_number(queries, beta=1.7),  # a beta asks for the approximation
                                  np.from_dlpack(engine.compute(queries, beta=1.7, epsilon=epsilon)), err_msg=name)
    # The exact method is prepared by now; the same call still gets the same method.
    np.testing.assert_array_equal(surface.winding_number(queries), values, err_msg=name)


def test_a_grid_picks_its_method_once_for_all_its_slabs():
    """A slab holds too few queries to repay the exact method's preparation on its own; the whole grid does."""
    mesh = real_mesh("bunny00")
    surface = korvex.Surface.from_trimesh(mesh)
    assert not surface.uses_exact(64 * 64)
    one_layer = (8 << 20) + 4 * 64 ** 3 + 96 * 64 * 64  # the engine's reserve, the output and one x-layer
    grid = surface.grid(64, memory_budget=one_layer, progress=False)
    np.testing.assert_array_equal(grid.values.reshape(-1),
                                  np.from_dlpack(surface.engine.exact(grid.points().astype(np.float32))))


@pytest.mark.parametrize("scale", [1e-6, 1e-3, 1.0, 1e3, 1e6])
def test_a_point_cloud_gives_the_same_labels_in_any_units(scale, cloud_labels_at_unit_size):
    points, normals, queries, labels = cloud_labels_at_unit_size
    surface = korvex.Surface.from_points(points * scale, normals)
    np.testing.assert_array_equal(surface.occupancy(queries * scale), labels)


@pytest.fixture(scope="module")
def cloud_labels_at_unit_size():
    """Armadillo sampled with 100k points (unit size), queries near its surface and uniform in its box, and the
    labels of the unit-size cloud (which agree with the mesh's exact labels)."""
    mesh = real_mesh("armadillo")
    mesh.apply_translation(-mesh.bounds.mean(axis=0))
    mesh.apply_scale(1.0 / mesh.extents.max())
    points, faces = trimesh.sample.sample_surface(mesh, 100_000, seed=2)
    normals = mesh.face_normals[faces]
    rng = np.random.default_rng(3)
    near, _ = trimesh.sample.sample_surface(mesh, 5000, seed=4)
    queries = np.vstack([near + rng.normal(0.0, 0.01, near.shape), rng.uniform(-0.6, 0.6, (5000, 3))])
    labels = korvex.Surface.from_points(points, normals).occupancy(queries)
    mesh_labels = korvex.Surface.from_trimesh(mesh).occupancy(queries)
    assert np.mean(labels == mesh_labels) > 0.99
    return points, normals, queries, labels


def test_epsilon_can_be_given_and_set():
    points, normals = sphere_cloud(2000)
    queries = np.array([[0.0, 0.0, 0.0], [0.3, 0.2, 0.1], points[0]], np.float32)
    given = korvex.Surface.from_points(points, normals, epsilon=0.05)
    assert given.epsilon == 0.05
    np.testing.assert_array_equal(given.winding_number(queries, exact=False),
                                  np.from_dlpack(given.engine.compute(queries, epsilon=0.05)))
    given.epsilon = 0.0
    np.testing.assert_array_equal(given.winding_number(queries, exact=True),
                                  np.from_dlpack(given.engine.brute_force(queries, epsilon=0.0)))
    for bad in (-1.0, float("nan"), float("inf")):
        with pytest.raises(ValueError, match="epsilon"):
            korvex.Surface.from_points(points, normals, epsilon=bad)


THIN_PARTS = {
    # name: (triangles, queries): queries inside the thin part and just outside it
    "needle": (needle(), np.array([[0.0, 0.0, 0.0], [0.3, 1e-4, 0.0], [-0.45, 0.0, -1e-4], [0.0, 2e-4, 0.0]])),
    "needle beside thousands of boundary edges": (
        trimesh.util.concatenate([needle(), grid_patches(100)]),
        np.array([[0.0, 0.0, 0.0], [0.3, 1e-4, 0.0], [-0.45, 0.0, -1e-4], [0.0, 2e-4, 0.0]])),
    "wire": (trimesh.creation.cylinder(radius=1e-3, height=1.0, sections=32),
             np.array([[0.0, 0.0, 0.0], [5e-4, 0.0, 0.3], [0.0, -9e-4, -0.4], [0.0, 1.2e-3, 0.0]])),
}


@pytest.mark.parametrize("beta", [None, 1.7, 3.0])
@pytest.mark.parametrize("name", list(THIN_PARTS))
def test_occupancy_of_thin_parts_is_the_exact_classification(name, beta):
    mesh, queries = THIN_PARTS[name]
    expected = triangle_winding_numbers(mesh.vertices[mesh.faces], queries) > 0.5
    np.testing.assert_array_equal(expected, [True, True, True, False])
    surface = korvex.Surface.from_trimesh(mesh)
    np.testing.assert_array_equal(surface.occupancy(queries, beta=beta), expected, err_msg=name)


def test_a_closed_stl_is_sampled_by_its_exact_classification(tmp_path):
    """STL files hold unwelded triangles: the wire is closed all the same, and its samples' occupancy is exact."""
    wire = trimesh.creation.cylinder(radius=1e-3, height=1.0, sections=32)
    wire.export(tmp_path / "wire.stl")
    loaded = korvex.load(tmp_path / "wire.stl")
    assert loaded.boundary_edge_count == 0
    assert run_korvex("sample", tmp_path / "wire.stl", "--out", tmp_path / "out", "--points", 20000,
                      "--sigma", 2e-3, "--no-progress") == 0
    with np.load(tmp_path / "out" / "wire" / "points.npz") as data:
        arrays = {key: data[key] for key in data.files}
    inside = unpacked_occupancies(arrays)
    normalized = (wire.vertices - arrays["loc"]) / arrays["scale"]
    points = arrays["points"].astype(np.float64)
    radial, height = np.hypot(points[:, 0], points[:, 1]), np.abs(points[:, 2])
    # Queries farther than 1e-5 from the wire's surface (its polygon lies between these radii), so that the
    # reference's float64 rounding cannot decide them.
    settled = ((radial < 1e-3 * np.cos(np.pi / 32) - 1e-5) | (radial > 1e-3 + 1e-5)) & (np.abs(height - 0.5) > 1e-5)
    expected = triangle_winding_numbers(normalized[wire.faces], points[settled]) > 0.5
    assert expected.sum() > 100
    np.testing.assert_array_equal(inside[settled], expected)
