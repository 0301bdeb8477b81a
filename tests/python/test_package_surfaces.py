"""korvex.Surface construction: files, trimesh objects and arrays of any dtype give the module's results."""

import json

import numpy as np
import pytest
import trimesh

import korvex
import korvex_module
from package_fixtures import mesh_path, open_box, queries_around

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


def module_values(engine_arguments, queries):
    """The module's approximate and exact values."""
    engine = korvex_module.KorvexEngine(*engine_arguments)
    queries = np.ascontiguousarray(queries, np.float32)
    return np.from_dlpack(engine.compute(queries)), np.from_dlpack(engine.exact(queries))


@pytest.fixture(scope="module", params=["elephant", "fandisk", "open box"])
def mesh(request):
    if request.param == "open box":
        return open_box()
    path = mesh_path(request.param)
    if not path.exists():
        pytest.skip(f"{path} is missing: run scripts/fetch_test_data.sh")
    return trimesh.load(path, process=False, force="mesh")


def test_every_construction_gives_the_module_values(mesh, tmp_path):
    vertices = np.asarray(mesh.vertices, np.float32)
    faces = np.asarray(mesh.faces, np.uint32)
    queries = queries_around(mesh, 600)
    expected_mesh = module_values((vertices, faces), queries)
    expected_soup = module_values((np.ascontiguousarray(vertices[faces]),), queries)
    path = tmp_path / "surface.off"
    mesh.export(path)
    surfaces = {
        "file": (korvex.load(path), expected_mesh),
        "trimesh": (korvex.Surface.from_trimesh(mesh), expected_mesh),
        "arrays": (korvex.Surface.from_mesh(mesh.vertices, mesh.faces), expected_mesh),
        "soup": (korvex.Surface.from_soup(mesh.vertices[mesh.faces]), expected_soup),
    }
    for name, (surface, expected) in surfaces.items():
        for exact, values in zip((False, True), expected):
            np.testing.assert_array_equal(surface.winding_number(queries, exact=exact), values, err_msg=name)
        assert surface.triangle_count == len(faces), name
        np.testing.assert_allclose(surface.bounds, mesh.bounds, rtol=0, atol=1e-6, err_msg=name)
    assert surfaces["file"][0].kind == "mesh" and surfaces["soup"][0].kind == "soup"


@pytest.mark.parametrize("vertex_dtype", [np.float32, np.float64, np.int32])
@pytest.mark.parametrize("face_dtype", [np.int64, np.int32, np.uint16, np.uint32])
def test_vertex_and_index_dtypes(vertex_dtype, face_dtype):
    box = trimesh.creation.box((4.0, 2.0, 2.0))  # integer corners, so that int32 vertices are exact
    vertices, faces = box.vertices.astype(vertex_dtype), box.faces.astype(face_dtype)
    queries = np.array([[0.0, 0.0, 0.0], [1.9, 0.9, -0.9], [3.0, 0.0, 0.0]])
    values = korvex.Surface.from_mesh(vertices, faces).winding_number(queries, exact=True)
    np.testing.assert_allclose(values, [1.0, 1.0, 0.0], atol=1e-5)


def test_scene_geometries_are_placed_and_merged(tmp_path):
    scene = trimesh.Scene()
    scene.add_geometry(trimesh.creation.box((1, 1, 1)), transform=trimesh.transformations.translation_matrix([3, 0, 0]))
    scene.add_geometry(trimesh.creation.icosphere(2, radius=0.5))
    path = tmp_path / "scene.glb"
    scene.export(path)
    queries = [[3.0, 0.0, 0.0], [0.0, 0.0, 0.0], [1.5, 0.0, 0.0]]
    for surface in (korvex.Surface.from_trimesh(scene), korvex.load(path)):
        assert surface.triangle_count == 12 + 320
        np.testing.assert_array_equal(surface.occupancy(queries), [True, True, False])


def test_point_cloud_file(tmp_path):
    sphere = trimesh.creation.icosphere(4)
    points, faces = trimesh.sample.sample_surface(sphere, 3000, seed=2)
    path = tmp_path / "sphere.xyz"
    np.savetxt(path, np.hstack([points, sphere.face_normals[faces]]))
    surface = korvex.load(path)
    assert surface.kind == "points" and surface.point_count == 3000 and surface.triangle_count == 0
    np.testing.assert_array_equal(surface.occupancy([[0, 0, 0], [0.5, 0.2, 0], [1.5, 0, 0]]), [True, True, False])


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    return path


def gltf_triangle(draco=False, buffer_uri="data:application/octet-stream;base64,AAAAAAAAAAA="):
    """A glTF of one triangle; with `draco`, its geometry declared Draco-compressed (trimesh then reads
    placeholder zeros unless it can decode it)."""
    primitive = {"attributes": {"POSITION": 0}, "indices": 1}
    accessors = [{"componentType": 5126, "count": 3, "type": "VEC3", "min": [0, 0, 0], "max": [1, 1, 1]},
                 {"componentType": 5125, "count": 3, "type": "SCALAR"}]
    document = {"asset": {"version": "2.0"}, "buffers": [{"byteLength": 8, "uri": buffer_uri}],
                "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": 8}], "accessors": accessors,
                "meshes": [{"primitives": [primitive]}], "nodes": [{"mesh": 0}], "scenes": [{"nodes": [0]}],
                "scene": 0}
    if draco:
        document["extensionsUsed"] = ["KHR_draco_mesh_compression"]
        primitive["extensions"] = {"KHR_draco_mesh_compression": {"bufferView": 0, "attributes": {"POSITION": 0}}}
    else:
        for accessor in accessors:
            accessor["bufferView"] = 0
    return json.dumps(document)


@pytest.mark.parametrize("case, error, message", [
    ("missing file", FileNotFoundError, "no such file"),
    ("directory", IsADirectoryError, "directory"),
    ("garbage mesh", ValueError, "cannot read a mesh"),
    ("mesh without faces", ValueError, "holds no triangles"),
    ("too few points to orient", ValueError, "orienting a point cloud needs at least 4 points, got 2"),
    ("points of 4 columns", ValueError, "expected 3 or 6 columns"),
    ("glTF whose buffer is missing", ValueError, "FileNotFoundError: a file it refers to is missing: Cube.bin"),
    ("Draco-compressed glTF", ValueError, "Draco-compressed"),
])
def test_unreadable_files(tmp_path, case, error, message):
    paths = {
        "missing file": lambda: tmp_path / "missing.off",
        "directory": lambda: tmp_path,
        "garbage mesh": lambda: write(tmp_path, "bad.off", "OFF\n3 1 0\n0 0 0\nnot a mesh\n"),
        "mesh without faces": lambda: write(tmp_path, "empty.off", "OFF\n3 0 0\n0 0 0\n1 0 0\n0 1 0\n"),
        "too few points to orient": lambda: write(tmp_path, "points.xyz", "0 0 0\n1 0 0\n"),
        "points of 4 columns": lambda: write(tmp_path, "points.pwn", "0 0 0 1\n1 0 0 1\n"),
        "glTF whose buffer is missing": lambda: write(tmp_path, "Cube.gltf", gltf_triangle(buffer_uri="Cube.bin")),
        "Draco-compressed glTF": lambda: write(tmp_path, "draco.gltf", gltf_triangle(draco=True)),
    }
    with pytest.raises(error, match=message):
        korvex.load(paths[case]())


@pytest.mark.parametrize("build, error, message", [
    (lambda: korvex.Surface.from_mesh(np.zeros((3, 3)), np.zeros((0, 3), int)), ValueError, "empty"),
    (lambda: korvex.Surface.from_mesh(np.eye(3), np.array([[0.0, 1.0, 2.0]])), TypeError, "integer"),
    (lambda: korvex.Surface.from_mesh(np.eye(3), [[0, 1, 3]]), ValueError, r"\[0, 3\)"),
    (lambda: korvex.Surface.from_mesh(np.eye(3), [[0, -1, 2]]), ValueError, r"\[0, 3\)"),
    (lambda: korvex.Surface.from_mesh([[0, 0, np.nan], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]]), ValueError, "finite"),
    (lambda: korvex.Surface.from_mesh(np.full((3, 3), 1e39), [[0, 1, 2]]), ValueError, "float32 range"),
    (lambda: korvex.Surface.from_mesh(np.zeros((3, 2)), [[0, 1, 2]]), ValueError, r"shape \(N, 3\)"),
    (lambda: korvex.Surface.from_soup(np.zeros((0, 3, 3))), ValueError, "empty"),
    (lambda: korvex.Surface.from_soup(np.zeros((4, 3))), ValueError, r"shape \(N, 3, 3\)"),
    (lambda: korvex.Surface.from_trimesh("mesh.off"), TypeError, "trimesh"),
    (lambda: korvex.Surface.from_points(np.zeros((0, 3)), np.zeros((0, 3))), ValueError, "empty"),
    (lambda: korvex.Surface.from_points(np.eye(3), np.eye(3)[:2]), ValueError, "differ in length"),
    (lambda: korvex.Surface.from_points(np.eye(3), np.zeros((3, 3))), ValueError, "zero length"),
    (lambda: korvex.Surface.from_points(np.eye(3), np.eye(3), areas=[1.0, 2.0]), ValueError, "areas"),
    (lambda: korvex.Surface.from_points(np.eye(3), np.eye(3), areas=-1.0), ValueError, "positive"),
    (lambda: korvex.Surface.from_points(np.zeros((3, 3)), np.eye(3)), ValueError, "coincide"),
], ids=["no faces", "float faces", "index too large", "negative index", "nan vertex", "huge vertex",
        "vertex shape", "empty soup", "soup shape", "not a mesh", "no points", "normals length", "zero normal",
        "areas length", "negative area", "duplicate points"])
def test_bad_arrays_raise_with_the_cause(build, error, message):
    with pytest.raises(error, match=message):
        build()


def test_given_and_prescaled_point_areas():
    points = np.array([[0.0, 0, 1], [0, 0, -1], [1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0]])
    area = 4 * np.pi / 6
    queries = [[0.0, 0.0, 0.0], [3.0, 0.0, 0.0]]
    by_area = korvex.Surface.from_points(points, points * 7.0, areas=area).winding_number(queries, exact=True)
    prescaled = korvex.Surface.from_points(points, points * area, scaled_normals=True)
    np.testing.assert_array_equal(by_area, prescaled.winding_number(queries, exact=True))
    with pytest.raises(ValueError, match="not both"):
        korvex.Surface.from_points(points, points, areas=area, scaled_normals=True)


def test_tree_statistics():
    statistics = korvex.Surface.from_trimesh(trimesh.creation.icosphere(4)).tree_statistics()
    assert statistics["triangles"] == 5120 and statistics["points"] == 0
    assert statistics["nodes"] >= 1 and 2 <= statistics["max_children"] <= 8
    assert statistics["leaf_clusters"] > statistics["nodes"] and statistics["depth"] >= 2
