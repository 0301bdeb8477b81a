"""korvex grid and korvex info on real meshes, against the module's results."""

import errno
import json
import os
import re

import numpy as np
import pytest

from cli_support import open_elephant, real_mesh_path, run_korvex

import korvex
import korvex_module

trimesh = pytest.importorskip("trimesh")


def test_grid_writes_the_field_its_frame_an_isosurface_and_a_picture(tmp_path):
    path = real_mesh_path("elephant")
    out = tmp_path / "field.npy"
    assert run_korvex("grid", path, "--resolution", 20, "--out", out, "--mesh", tmp_path / "iso.ply",
                      "--picture", tmp_path / "slice.png", "--no-progress") == 0
    values = np.load(out)
    frame = json.loads(out.with_suffix(".json").read_text())
    assert values.shape == (20, 20, 20) and frame["shape"] == [20, 20, 20]

    axes = [frame["origin"][k] + frame["spacing"][k] * np.arange(20) for k in range(3)]
    points = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, 3).astype(np.float32)
    mesh = trimesh.load(path, force="mesh")
    engine = korvex_module.KorvexEngine(mesh.vertices.astype(np.float32), mesh.faces.astype(np.uint32))
    np.testing.assert_array_equal(values.reshape(-1), korvex.load(path).winding_number(points))
    np.testing.assert_allclose(values.reshape(-1), np.asarray(engine.exact(points)), atol=1e-2)

    isosurface = trimesh.load(tmp_path / "iso.ply", force="mesh")
    assert len(isosurface.faces) > 0
    np.testing.assert_allclose(isosurface.bounds, mesh.bounds, atol=2 * max(frame["spacing"]))
    assert (tmp_path / "slice.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert not list(tmp_path.glob(".*partial*"))


@pytest.mark.parametrize("size, longest", [(["--resolution", 20, "--cubic"], 20), (["--spacing", 0.1], 13)])
def test_grid_with_cubic_voxels_covers_the_padded_box(tmp_path, size, longest):
    path = real_mesh_path("elephant")  # extent (0.72, 1, 0.6): y is the longest side
    out = tmp_path / "field.npy"
    assert run_korvex("grid", path, *size, "--out", out, "--no-progress") == 0
    values = np.load(out)
    frame = json.loads(out.with_suffix(".json").read_text())
    spacing = frame["spacing"][0]
    assert frame["spacing"] == [spacing] * 3 and list(values.shape) == frame["shape"]
    assert values.shape[1] == longest and values.shape[0] > values.shape[2] > 1
    mesh = trimesh.load(path, force="mesh")
    low, high = mesh.bounds[0] - 0.1, mesh.bounds[1] + 0.1  # padded by 0.1 of the largest extent, 1
    np.testing.assert_allclose(frame["origin"], low)
    last = np.array(frame["origin"]) + spacing * (np.array(values.shape) - 1)
    assert np.all(last <= high + 1e-9) and np.all(high - last < spacing)
    axes = [frame["origin"][k] + spacing * np.arange(values.shape[k]) for k in range(3)]
    points = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, 3).astype(np.float32)
    engine = korvex_module.KorvexEngine(mesh.vertices.astype(np.float32), mesh.faces.astype(np.uint32))
    np.testing.assert_array_equal(values.reshape(-1), korvex.load(path).winding_number(points))
    np.testing.assert_allclose(values.reshape(-1), np.asarray(engine.exact(points)), atol=1e-2)


# Each flag on a grid whose default would be the other method: 8^3 queries do not repay the exact method's
# preparation on the elephant, 40^3 do.
@pytest.mark.parametrize("flag, method, resolution", [("--exact", "exact", 8), ("--approximate", "compute", 40)])
def test_grid_method_flags_force_either_method(tmp_path, flag, method, resolution):
    path = real_mesh_path("elephant")
    out = tmp_path / "field.npy"
    assert run_korvex("grid", path, "--resolution", resolution, flag, "--out", out, "--no-progress") == 0
    frame = json.loads(out.with_suffix(".json").read_text())
    axes = [frame["origin"][k] + frame["spacing"][k] * np.arange(resolution) for k in range(3)]
    points = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, 3).astype(np.float32)
    mesh = trimesh.load(path, force="mesh")
    engine = korvex_module.KorvexEngine(mesh.vertices.astype(np.float32), mesh.faces.astype(np.uint32))
    np.testing.assert_allclose(np.load(out).reshape(-1), np.asarray(getattr(engine, method)(points)), atol=1e-5)
    with pytest.raises(SystemExit) as stopped:
        run_korvex("grid", path, "--resolution", 12, "--exact", "--approximate", "--out", out)
    assert stopped.value.code == 2


def test_grid_keeps_an_existing_file_unless_overwrite(tmp_path):
    out = tmp_path / "field.npy"
    np.save(out, np.zeros(1, np.float32))
    arguments = ["grid", real_mesh_path("elephant"), "--resolution", 4, "--out", out, "--no-progress"]
    assert run_korvex(*arguments) == 0
    assert np.load(out).shape == (1,)
    assert run_korvex(*arguments, "--overwrite") == 0
    assert np.load(out).shape == (4, 4, 4)


def no_space(*arguments):
    raise OSError(errno.ENOSPC, "No space left on device")


def interrupt(*arguments):
    raise KeyboardInterrupt


@pytest.mark.parametrize("patched, replacement, status, message", [
    ((os, "posix_fallocate"), no_space, 1, "korvex: error: OSError: .*not enough space for a 8x8x8 grid"),
    ((korvex.Surface, "winding_number"), interrupt, 130, "interrupted"),
], ids=["full disk", "interrupted"])
def test_a_grid_that_cannot_be_completed_keeps_the_old_file(tmp_path, monkeypatch, capsys, patched, replacement,
                                                            status, message):
    out = tmp_path / "field.npy"
    np.save(out, np.zeros(1, np.float32))
    before = out.read_bytes()
    monkeypatch.setattr(*patched, replacement)
    assert run_korvex("grid", real_mesh_path("elephant"), "--resolution", 8, "--out", out, "--overwrite",
                      "--no-progress") == status
    assert re.search(message, capsys.readouterr().err)
    assert out.read_bytes() == before and [p.name for p in tmp_path.iterdir()] == ["field.npy"]


def test_info_reports_each_mesh_and_fails_on_a_damaged_one(tmp_path, capsys):
    opened = tmp_path / "open.obj"
    open_elephant().export(opened)
    broken = tmp_path / "broken.off"
    broken.write_text("OFF\n1 1 0\nnot a vertex\n")
    assert run_korvex("info", real_mesh_path("elephant"), opened, broken, "--json") == 1
    captured = capsys.readouterr()
    reports = [json.loads(line) for line in captured.out.splitlines() if line.startswith("{")]
    elephant, open_mesh = reports
    assert (elephant["triangles"], elephant["watertight"]) == (5558, True)
    assert open_mesh["watertight"] is False and open_mesh["triangles"] < 5558
    assert elephant["tree"]["nodes"] > 0 and elephant["tree"]["leaf_clusters"] > 0
    assert elephant["build_seconds"] > 0
    np.testing.assert_allclose(elephant["extent"], [0.720434, 1.0, 0.602962], rtol=1e-5)
    assert "broken.off" in captured.err


@pytest.mark.parametrize("options", [
    ["--resolution", "8", "--out", "field.txt"],  # the last --out counts
    ["--resolution", "0"],
    ["--spacing", "0"],
    ["--spacing", "nan"],
    ["--spacing", "inf"],
    ["--resolution", "8", "--padding", "1e308"],
    ["--resolution", "8", "--padding", "nan"],
    ["--resolution", "8", "--spacing", "0.1"],  # one or the other
    [],
])
def test_grid_refuses_unusable_options_with_status_2(tmp_path, options):
    with pytest.raises(SystemExit) as stopped:
        run_korvex("grid", real_mesh_path("elephant"), "--out", tmp_path / "field.npy", *options)
    assert stopped.value.code == 2
    assert not list(tmp_path.iterdir())
