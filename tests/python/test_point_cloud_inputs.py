"""Point clouds in every entry point: PLY clouds with nx ny nz (ASCII and binary), text clouds of 6 columns
(.xyz, .xyzn, .pwn), trimesh point clouds; clouds without normals get normals oriented outward; in
`korvex sample` only an unreadable cloud fails."""

import json

import numpy as np
import pytest
import trimesh

import korvex
from cli_support import run_korvex
from korvex.collection import collect
from shapes import sphere_points

CENTRE_AND_FAR = [[0.0, 0.0, 0.0], [0.0, 0.0, 3.0]]


def unit_sphere_cloud(count=3000):
    points, scaled = sphere_points(count)
    return points, scaled / np.linalg.norm(scaled, axis=1, keepdims=True)


def write_ply(path, points, normals=None, binary=False):
    names = ["x", "y", "z"] + (["nx", "ny", "nz"] if normals is not None else [])
    table = points if normals is None else np.hstack([points, normals])
    header = ["ply", f"format {'binary_little_endian' if binary else 'ascii'} 1.0", f"element vertex {len(table)}"]
    header += [f"property float {name}" for name in names] + ["end_header"]
    with open(path, "wb") as file:
        file.write(("\n".join(header) + "\n").encode())
        if binary:
            file.write(np.ascontiguousarray(table, "<f4").tobytes())
        else:
            np.savetxt(file, table, fmt="%.7g")
    return path


def write_text(path, points, normals=None):
    np.savetxt(path, points if normals is None else np.hstack([points, normals]), fmt="%.7g")
    return path


@pytest.mark.parametrize("name, write", [
    ("cloud.ply", lambda path, p, n: write_ply(path, p, n)),
    ("binary.ply", lambda path, p, n: write_ply(path, p, n, binary=True)),
    ("cloud.xyz", write_text), ("cloud.xyzn", write_text), ("cloud.pwn", write_text),
])
def test_clouds_with_normals_load_and_give_one_inside(tmp_path, name, write):
    points, normals = unit_sphere_cloud()
    path = write(tmp_path / name, points, normals)
    for surface in (korvex.load(path), korvex.Surface.from_file(path)):
        assert (surface.kind, surface.point_count, surface.orientation) == ("points", len(points), None)
        values = surface.winding_number(CENTRE_AND_FAR)
        np.testing.assert_allclose(values, [1.0, 0.0], atol=0.1)  # areas estimated


@pytest.mark.parametrize("name, write", [
    ("bare.ply", lambda path, p: write_ply(path, p)), ("bare.xyz", write_text), ("bare.pts", write_text),
])
def test_clouds_without_normals_are_oriented_outward(tmp_path, name, write):
    path = write(tmp_path / name, unit_sphere_cloud()[0])
    surface = korvex.load(path)
    assert (surface.kind, surface.point_count) == ("points", 3000)
    np.testing.assert_allclose(surface.winding_number(CENTRE_AND_FAR), [1.0, 0.0], atol=0.1)


def test_trimesh_point_clouds_with_and_without_normals():
    points, normals = unit_sphere_cloud()
    for cloud in (trimesh.PointCloud(points, metadata={"normals": normals}), trimesh.PointCloud(points)):
        surface = korvex.Surface.from_trimesh(cloud)
        assert surface.kind == "points"
        np.testing.assert_allclose(surface.winding_number(CENTRE_AND_FAR), [1.0, 0.0], atol=0.1)


def test_directory_search_finds_clouds(tmp_path):
    points, normals = unit_sphere_cloud(100)
    for name in ("a.xyz", "b.xyzn", "c.pwn", "d.pts"):
        write_text(tmp_path / name, points, normals)
    write_ply(tmp_path / "e.ply", points, normals)
    assert sorted(job.name for job in collect([tmp_path], tmp_path / "out", "points.npz").jobs) == list("abcde")


def test_sample_grid_and_info_take_clouds_and_fail_only_unreadable_ones(tmp_path, capsys):
    points, normals = unit_sphere_cloud()
    clouds = tmp_path / "clouds"
    clouds.mkdir()
    write_ply(clouds / "sphere.ply", points, normals)
    write_text(clouds / "sphere_text.xyz", points, normals)
    write_text(clouds / "bare.xyz", points)
    write_text(clouds / "four_columns.xyz", np.hstack([points, normals[:, :1]]))
    out = tmp_path / "out"
    assert run_korvex("sample", clouds, "--out", out, "--points", 2000, "--no-progress") == 1
    log = [json.loads(line) for line in (out / "korvex-sample.log").read_text().splitlines()]
    statuses = {record["name"]: record["status"] for record in log}
    assert statuses == {"bare": "done", "four_columns": "failed", "sphere": "done", "sphere_text": "done"}
    assert "expected 3 or 6 columns" in next(record["message"] for record in log if record["name"] == "four_columns")
    for name in ("sphere", "bare"):
        with np.load(out / name / "points.npz") as data:
            inside = np.unpackbits(data["occupancies"])[:2000].astype(bool)
            radius = np.linalg.norm(data["points"].astype(np.float64), axis=1) * 2.0  # the cloud's scale is 2
        clear = np.abs(radius - 1.0) > 0.05
        np.testing.assert_array_equal(inside[clear], radius[clear] < 1.0)

    assert run_korvex("grid", clouds / "sphere.ply", "--resolution", 9, "--out", tmp_path / "g.npy",
                      "--no-progress") == 0
    assert np.load(tmp_path / "g.npy")[4, 4, 4] == pytest.approx(1.0, abs=0.1)
    capsys.readouterr()
    assert run_korvex("info", clouds / "sphere.ply", "--json") == 0
    info = json.loads(capsys.readouterr().out)
    assert (info["kind"], info["points"]) == ("points", len(points))
