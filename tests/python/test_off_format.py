"""OFF files read by the package's own reader: polygon faces split into fans, the header's variants, and files
that are not OFF refused with what is wrong; and text files that are not UTF-8 (an OBJ in Latin-1) read too."""

import numpy as np
import pytest

import korvex
from korvex.loading import read_mesh
from korvex.off_format import read_off

trimesh = pytest.importorskip("trimesh")

# A closed pentagonal prism of two pentagons and five quads (outward, counter-clockwise), with a comment, a colour
# on a face and normals after the vertex coordinates: 2 * 3 + 5 * 2 = 16 triangles.
ANGLES = 2 * np.pi * np.arange(5) / 5
PRISM_VERTICES = np.concatenate([np.stack([np.cos(ANGLES), np.sin(ANGLES), np.full(5, z)], axis=1) for z in (0, 1)])
PRISM_FACES = [[4, 3, 2, 1, 0], [5, 6, 7, 8, 9]] + [[k, (k + 1) % 5, (k + 1) % 5 + 5, k + 5] for k in range(5)]


def prism_text(header="OFF\n10 7 15\n"):
    vertices = "".join(f"{float(x)!r} {float(y)!r} {float(z)!r} 0 0 1\n" for x, y, z in PRISM_VERTICES)
    faces = "".join(f"{len(f)} {' '.join(map(str, f))}" + (" 255 0 0\n" if k == 3 else "\n")
                    for k, f in enumerate(PRISM_FACES))
    return header + "# the prism\n" + vertices + faces


@pytest.mark.parametrize("header", ["OFF\n10 7 15\n", "OFF 10 7 15\n", "NOFF\n\n10 7 15\n",
                                    "# made here\nCOFF\n10 7 0\n"])
def test_polygon_faces_become_fans_of_one_closed_surface(tmp_path, header):
    path = tmp_path / "prism.off"
    path.write_text(prism_text(header))
    vertices, triangles = read_off(path)
    np.testing.assert_array_equal(vertices, PRISM_VERTICES)
    assert triangles.shape == (16, 3)
    mesh = trimesh.Trimesh(vertices, triangles, process=False)
    assert mesh.is_watertight and mesh.is_winding_consistent and mesh.volume > 0
    np.testing.assert_allclose(mesh.volume, 2.5 * np.sin(2 * np.pi / 5))  # the pentagon's area times 1
    surface = korvex.load(path)
    assert surface.occupancy([[0.0, 0.0, 0.5], [0.0, 0.0, 1.5], [0.9, 0.0, 0.5]]).tolist() == [True, False, True]


@pytest.mark.parametrize("text, cause", [
    ("", "expected an OFF header"),
    ("PLY\n3 1 0\n", "expected an OFF header"),
    ("OFF\n", "expected the counts"),
    ("OFF\n3 1\n0 0 0\n1 0 0\n", "expected 3 vertex and 1 face lines"),
    ("OFF\n3 1 0\n0 0 0\n1 0 x\n0 1 0\n3 0 1 2\n", "expected numbers"),
    ("OFF\n3 1 0\n0 0\n1 0 0\n0 1 0\n3 0 1 2\n", "fewer than 3 coordinates"),
    ("OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n4 0 1 2\n", "fewer corners than it says"),
    ("OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 3\n", "beyond the 3 vertices"),
    ("OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 -2\n", "whole numbers"),
    ("OFF\n3 1.5 0\n", "whole numbers"),
])
def test_files_that_are_not_off_are_refused_with_what_is_wrong(tmp_path, text, cause):
    path = tmp_path / "bad.off"
    path.write_text(text)
    with pytest.raises(ValueError, match=cause):
        read_off(path)
    with pytest.raises(ValueError, match="bad.off"):
        read_mesh(path)


def test_faces_of_fewer_than_three_corners_are_no_triangles(tmp_path):
    path = tmp_path / "mixed.off"
    path.write_text("OFF\n4 3 0\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n2 0 1\n1 3\n3 0 1 2\n")
    assert read_off(path)[1].tolist() == [[0, 1, 2]]


def test_a_latin1_obj_is_read(tmp_path):
    sphere = trimesh.creation.icosphere(subdivisions=1)
    text = trimesh.exchange.obj.export_obj(sphere)
    (tmp_path / "latin.obj").write_bytes(("# modèle exporté par un café\n" + text).encode("latin-1"))
    assert len(read_mesh(tmp_path / "latin.obj").faces) == len(sphere.faces)
