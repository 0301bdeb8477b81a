"""File names the system allows but UTF-8 does not (bytes such as 0xff): the package reads and writes them given
as bytes, as str (surrogate escapes, as Python hands them out) or as os.PathLike, and the command samples and
reports them, printing their bytes, also where standard output's encoding is strict."""

import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest
import trimesh

import korvex
from shapes import icosphere, sphere_points

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

ODD = b"\xff\xfe caf\xe9"  # not UTF-8


def odd_path(directory, suffix):
    """bytes: directory / (the odd name + suffix)."""
    return os.fsencode(directory) + b"/" + ODD + suffix.encode()


@pytest.fixture(scope="module")
def odd_files(tmp_path_factory):
    """{suffix: bytes path} of a small sphere in several formats and a cloud with normals, all named oddly."""
    directory = tmp_path_factory.mktemp("odd")
    vertices, faces = icosphere(2)
    mesh = trimesh.Trimesh(vertices, faces, process=False)
    files = {}
    for suffix in (".off", ".stl", ".ply", ".obj", ".glb"):
        files[suffix] = odd_path(directory, suffix)
        mesh.export(os.fsdecode(files[suffix]))
    points, normals = sphere_points(400)
    files[".xyz"] = odd_path(directory, ".xyz")
    np.savetxt(os.fsdecode(files[".xyz"]), np.hstack([points, normals]))
    return files


@pytest.mark.parametrize("suffix", [".off", ".stl", ".ply", ".obj", ".glb", ".xyz"])
@pytest.mark.parametrize("kind", [bytes, os.fsdecode, lambda p: pathlib.Path(os.fsdecode(p))],
                         ids=["bytes", "str", "Path"])
def test_odd_names_load(odd_files, suffix, kind):
    surface = korvex.load(kind(odd_files[suffix]))
    inside = surface.winding_number(np.zeros((1, 3)))
    assert inside[0] == pytest.approx(1.0, abs=0.05), (suffix, kind)


def test_outputs_go_to_odd_names_given_as_bytes(odd_files, tmp_path):
    surface = korvex.load(odd_files[".off"])
    written = {suffix: odd_path(tmp_path, suffix) for suffix in (".npy", ".png", ".ply")}
    grid = surface.grid(12, out=written[".npy"], progress=False)
    grid.save_slice(written[".png"])
    grid.save_isosurface(written[".ply"])
    assert sorted(os.listdir(os.fsencode(tmp_path))) == sorted(ODD + s.encode() for s in (".npy", ".png", ".ply"))
    np.testing.assert_array_equal(np.load(os.fsdecode(written[".npy"])), grid.values)


def korvex_strict_stdout(*args):
    """The command in a new process whose standard output encodes strictly (as under a UTF-8 locale)."""
    environment = dict(os.environ, PYTHONIOENCODING="utf-8")
    return subprocess.run([sys.executable, "-m", "korvex", *args], capture_output=True, env=environment,
                          timeout=300)


def test_the_command_samples_and_reports_odd_names(odd_files, tmp_path):
    inputs = tmp_path / "in"
    inputs.mkdir()
    good = odd_path(inputs, ".off")
    os.link(odd_files[".off"], good)
    with open(odd_path(inputs, "-broken.off"), "wb") as broken:
        broken.write(b"OFF\n1 0 0\n0 0 0\n")
    out = tmp_path / "out"
    run = korvex_strict_stdout("sample", inputs, "--out", out, "--points", "500")
    assert run.returncode == 1, run.stderr
    assert b"failed " + ODD + b"-broken" in run.stdout, "the summary names the failed mesh by its bytes"
    assert os.path.exists(os.fsencode(out) + b"/" + ODD + b"/points.npz")
    with open(out / "korvex-sample.log", encoding="utf-8") as log:
        statuses = {os.fsencode(record["name"]): record["status"] for record in map(json.loads, log)}
    assert statuses == {ODD: "done", ODD + b"-broken": "failed"}

    info = korvex_strict_stdout("info", odd_files[".stl"])
    assert info.returncode == 0, info.stderr
    assert info.stdout.startswith(odd_files[".stl"] + b"\n")
