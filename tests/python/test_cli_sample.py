"""korvex sample over a directory of real meshes (closed, open, and a damaged file): what it writes, against the
module's own results; reruns, --overwrite, local worker processes, and a run killed mid-way."""

import os
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from cli_support import log_records, make_collection, output_files, run_korvex, unpacked_occupancies

import korvex
import korvex_module
from korvex.loading import read_surface

trimesh = pytest.importorskip("trimesh")
spatial = pytest.importorskip("scipy.spatial")

POINTS = 3000
SIGMA = 0.01
PADDING = 0.1


@pytest.fixture(scope="module")
def collection(tmp_path_factory):
    root = tmp_path_factory.mktemp("meshes")
    return root, make_collection(root)


@pytest.fixture(scope="module")
def first_run(collection, tmp_path_factory):
    """(output directory, exit status) of one run over the collection, with the raw winding numbers."""
    out = tmp_path_factory.mktemp("first")
    status = run_korvex("sample", collection[0], "--out", out, "--points", POINTS, "--winding-numbers",
                        "--no-progress")
    return out, status


def test_readable_meshes_are_sampled_and_the_damaged_file_is_reported(collection, first_run):
    root, names = collection
    out, status = first_run
    assert status == 1, "a failed mesh must make the exit status say so"
    assert sorted(output_files(out)) == sorted(f"{name}/points.npz" for name in names)
    records = {record["name"]: record for record in log_records(out)}
    assert records["broken"]["status"] == "failed"
    assert "broken.off" in records["broken"]["message"]
    assert all(records[name]["status"] == "done" for name in names)
    assert not list(out.rglob("*.partial*")), "no temporary file may stay behind"


@pytest.mark.parametrize("name", ["closed/elephant", "closed/fandisk", "open/elephant_open"])
def test_points_file_agrees_with_the_module(collection, first_run, name):
    root, _ = collection
    out, _ = first_run
    source = next(root.glob(f"{name}.*"))
    mesh = trimesh.load(source, force="mesh")
    with np.load(out / name / "points.npz") as data:
        arrays = {key: data[key] for key in data.files}
    assert set(arrays) == {"points", "occupancies", "loc", "scale", "winding_numbers"}

    low, high = mesh.bounds
    np.testing.assert_array_equal(arrays["loc"], (low + high) / 2)
    assert arrays["scale"].shape == () and arrays["scale"] == np.max(high - low)

    points = arrays["points"]
    assert points.dtype == np.float32 and points.shape == (POINTS, 3)
    assert arrays["occupancies"].dtype == np.uint8 and arrays["occupancies"].shape == ((POINTS + 7) // 8,)
    uniform, near = points[:POINTS // 2], points[POINTS // 2:]
    assert np.all(np.abs(uniform) <= (1 + PADDING) / 2)
    normalized = ((mesh.vertices - arrays["loc"]) / arrays["scale"]).astype(np.float32)
    dense, _ = trimesh.sample.sample_surface(trimesh.Trimesh(normalized, mesh.faces), 200_000, seed=1)
    distance, _ = spatial.cKDTree(dense).query(near)  # a little above the distance to the surface
    assert np.mean(distance) < 2 * SIGMA and np.max(distance) < 6 * SIGMA

    engine = korvex_module.KorvexEngine(normalized, mesh.faces.astype(np.uint32))
    exact = np.asarray(engine.brute_force(points))
    np.testing.assert_array_equal(unpacked_occupancies(arrays), exact > 0.5)
    # The package's own values for the whole set (one method for all chunks), close to the exact ones.
    as_read = read_surface(source)  # the triangles as the command reads them, normalized as it does
    surface = korvex.Surface.from_mesh((as_read.vertices - arrays["loc"]) / arrays["scale"], as_read.faces)
    np.testing.assert_array_equal(arrays["winding_numbers"], surface.winding_number(points))
    assert np.mean(np.abs(arrays["winding_numbers"] - np.asarray(engine.exact(points))) < 1e-2) > 0.999
    inside = unpacked_occupancies(arrays).mean()
    assert 0.05 < inside < 0.95


def test_rerun_skips_finished_meshes_and_overwrite_redoes_them(collection, first_run, tmp_path):
    root, names = collection
    out = tmp_path / "out"
    shutil.copytree(first_run[0], out)
    before = {path: (out / path).stat().st_ino for path in output_files(out)}
    logged = len(log_records(out))

    assert run_korvex("sample", root, "--out", out, "--points", POINTS, "--winding-numbers", "--no-progress") == 1
    assert {path: (out / path).stat().st_ino for path in output_files(out)} == before
    assert sorted((r["name"], r["status"]) for r in log_records(out)[logged:]) == sorted(
        [("broken", "failed")] + [(name, "skipped") for name in names])

    assert run_korvex("sample", root, "--out", out, "--points", POINTS, "--winding-numbers", "--no-progress",
                      "--overwrite") == 1
    after = {path: (out / path).stat().st_ino for path in output_files(out)}
    assert all(after[path] != before[path] for path in before), "every output must be written again"
    assert output_files(out) == output_files(first_run[0]), "the same seeds must give the same files"


def test_worker_processes_write_the_same_files(collection, first_run, tmp_path):
    assert run_korvex("sample", collection[0], "--out", tmp_path, "--points", POINTS, "--winding-numbers",
                      "--workers", 2, "--no-progress") == 1
    assert output_files(tmp_path) == output_files(first_run[0])


def test_killed_run_resumes_to_the_same_files(tmp_path):
    root = tmp_path / "meshes"
    names = make_collection(root, copies=2)
    arguments = ["sample", root, "--points", 8000, "--no-progress"]
    assert run_korvex(*arguments, "--out", tmp_path / "whole") == 1
    expected = output_files(tmp_path / "whole")

    out = tmp_path / "resumed"
    command = [sys.executable, "-m", "korvex"] + [str(a) for a in arguments] + ["--out", str(out)]
    with open(tmp_path / "killed.stderr", "wb") as stderr:
        process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=stderr,
                                   env=dict(os.environ, OMP_WAIT_POLICY="passive"))
        deadline = time.monotonic() + 120
        while not output_files(out) and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        running = process.poll() is None
        process.send_signal(signal.SIGKILL)
        process.wait()
    assert running, (tmp_path / "killed.stderr").read_text()
    finished = {path.rsplit("/", 1)[0] for path in output_files(out)}
    assert 1 <= len(finished) < len(names), "the run must be killed after its first mesh and before its last"
    logged = len(log_records(out))

    assert run_korvex(*arguments, "--out", out) == 1
    assert output_files(out) == expected
    assert not list(out.rglob("*.partial*"))
    resumed = [r["name"] for r in log_records(out)[logged:] if r["status"] == "done"]
    assert sorted(resumed) == sorted(set(names) - finished), "the rerun does exactly what the killed run left"


def test_an_output_is_replaced_whole_or_not_at_all(tmp_path):
    from korvex.atomic import atomic_file

    target = tmp_path / "points.npz"
    target.write_bytes(b"previous")
    with pytest.raises(RuntimeError):
        with atomic_file(target) as file:
            file.write(b"half of the new")
            raise RuntimeError("stopped while writing")
    assert target.read_bytes() == b"previous"
    (tmp_path / ".points.4242.partial.npz").write_bytes(b"left by a killed writer")
    with atomic_file(target) as file:
        file.write(b"new")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["points.npz"] and target.read_bytes() == b"new"


def test_float16_points_carry_the_occupancy_of_the_stored_values(tmp_path):
    from cli_support import real_mesh_path

    source = real_mesh_path("fandisk")
    assert run_korvex("sample", source, "--out", tmp_path, "--points", 2000, "--float16", "--sigma", 0.002,
                      "--no-progress") == 0
    with np.load(tmp_path / "fandisk" / "points.npz") as data:
        arrays = {key: data[key] for key in data.files}
    assert arrays["points"].dtype == np.float16
    mesh = trimesh.load(source, force="mesh")
    normalized = ((mesh.vertices - arrays["loc"]) / arrays["scale"]).astype(np.float32)
    engine = korvex_module.KorvexEngine(normalized, mesh.faces.astype(np.uint32))
    exact = np.asarray(engine.brute_force(arrays["points"].astype(np.float32)))
    np.testing.assert_array_equal(unpacked_occupancies(arrays), exact > 0.5)


@pytest.mark.parametrize("text, cause", [
    ("OFF\n3 0 0\n0 0 0\n1 0 0\n0 1 0\n", "no triangles"),
    ("OFF\n3 1 0\n1 1 1\n1 1 1\n1 1 1\n3 0 1 2\n", "no extent"),
    ("OFF\n3 1 0\n0 0 0\n1 0 0\n2 0 0\n3 0 1 2\n", "zero area"),
    ("OFF\n3 1 0\n0 0 0\nnan 0 0\n0 1 0\n3 0 1 2\n", "not finite"),
    ("", "cannot read"),
])
def test_meshes_that_cannot_be_sampled_fail_with_their_cause(tmp_path, text, cause):
    (tmp_path / "bad.off").write_text(text)
    assert run_korvex("sample", tmp_path / "bad.off", "--out", tmp_path / "out", "--no-progress") == 1
    (record,) = log_records(tmp_path / "out")
    assert record["status"] == "failed" and cause in record["message"]
    assert not output_files(tmp_path / "out")
