"""korvex sample --sdf and --pointcloud: the DeepSDF samples and the surface points with normals beside points.npz,
read back and checked against the package; the same points.npz with or without them; reruns that add them."""

import numpy as np
import pytest

import korvex
from cli_support import open_elephant, real_mesh_path, run_korvex, unpacked_occupancies

POINTS = 3000


def _read(path):
    with np.load(path) as data:
        return {key: data[key] for key in data.files}


@pytest.fixture(scope="module")
def sampled(tmp_path_factory):
    """A closed mesh and one with holes sampled with both extra files."""
    root = tmp_path_factory.mktemp("sdf")
    (root / "in").mkdir()
    open_elephant().export(root / "in" / "elephant_open.obj")
    fandisk = root / "in" / "fandisk.off"
    fandisk.write_bytes(real_mesh_path("fandisk").read_bytes())
    assert run_korvex("sample", root / "in", "--out", root / "out", "--points", POINTS, "--sdf", "--pointcloud",
                      "--no-progress") == 0
    return root


@pytest.mark.parametrize("name, source", [("fandisk", "fandisk.off"), ("elephant_open", "elephant_open.obj")])
def test_files_read_back(sampled, name, source):
    out = sampled / "out" / name
    points, sdf, cloud = (_read(out / f) for f in ("points.npz", "sdf.npz", "pointcloud.npz"))
    # sdf.npz: the points of points.npz, split by the sign of their distance, which is the occupancy's.
    rows = np.concatenate([sdf["pos"], sdf["neg"]])
    assert sdf["pos"].dtype == np.float32 and sdf["pos"].shape[1] == 4
    assert (sdf["pos"][:, 3] >= 0).all() and (sdf["neg"][:, 3] < 0).all()
    def sorted_rows(xyz):
        return xyz[np.lexsort(xyz.T)]

    np.testing.assert_array_equal(sorted_rows(rows[:, :3]), sorted_rows(points["points"]))
    assert len(sdf["neg"]) == unpacked_occupancies(points).sum()
    # Distances in the normalized frame: those of the normalized mesh.
    mesh = korvex.loading.read_surface(sampled / "in" / source)
    normalized = korvex.Surface.from_mesh((np.asarray(mesh.vertices) - points["loc"]) / points["scale"], mesh.faces)
    np.testing.assert_allclose(np.abs(rows[:, 3]), normalized.closest_point(rows[:, :3])["distance"], atol=1e-6)
    # pointcloud.npz: points on the surface, outward unit normals.
    assert cloud["points"].shape == cloud["normals"].shape == (POINTS, 3)
    np.testing.assert_allclose(np.linalg.norm(cloud["normals"], axis=1), 1.0, atol=1e-6)
    np.testing.assert_allclose(normalized.closest_point(cloud["points"])["distance"], 0.0, atol=1e-6)
    np.testing.assert_array_equal(cloud["loc"], points["loc"])
    outside = normalized.winding_number(cloud["points"] + 0.002 * cloud["normals"], exact=True)
    assert np.mean(outside < 0.5) > 0.99


def test_points_file_is_the_same_without_the_extra_files_and_a_rerun_adds_them(sampled, tmp_path):
    source = sampled / "in" / "fandisk.off"
    assert run_korvex("sample", source, "--out", tmp_path, "--points", POINTS, "--no-progress") == 0
    plain = (tmp_path / "fandisk" / "points.npz").read_bytes()
    assert plain == (sampled / "out" / "fandisk" / "points.npz").read_bytes()
    assert not (tmp_path / "fandisk" / "sdf.npz").exists()
    # The mesh lacks the files asked for now: it is done again, and its files are those of a single run.
    assert run_korvex("sample", source, "--out", tmp_path, "--points", POINTS, "--sdf", "--pointcloud", "--no-progress") == 0
    for name in ("points.npz", "sdf.npz", "pointcloud.npz"):
        assert (tmp_path / "fandisk" / name).read_bytes() == (sampled / "out" / "fandisk" / name).read_bytes(), name
