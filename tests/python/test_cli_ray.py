"""korvex sample --ray on a local Ray cluster started here: the same files as the local path, bit for bit; and
addresses where no Ray cluster answers, which end the run within the timeout with status 2."""

import socket
import subprocess
import sys
import time

import pytest

from cli_support import log_records, make_collection, output_files, real_mesh_path, run_korvex

ray = pytest.importorskip("ray", reason="ray is not installed (pip install 'korvex[ray]'); the Ray path is untested")

POINTS = 3000


@pytest.fixture(scope="module")
def local_cluster():
    try:
        ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    except Exception:  # Ray waits a fixed 30 s for its node to start, which a loaded machine can miss: once more
        ray.shutdown()
        ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    yield
    ray.shutdown()


def test_ray_tasks_write_the_files_of_the_local_path(local_cluster, tmp_path):
    root = tmp_path / "meshes"
    names = make_collection(root)
    arguments = ["sample", root, "--points", POINTS, "--winding-numbers", "--no-progress"]
    assert run_korvex(*arguments, "--out", tmp_path / "local") == 1
    assert run_korvex(*arguments, "--out", tmp_path / "ray", "--ray") == 1
    assert ray.is_initialized(), "a session the caller started stays up"
    assert output_files(tmp_path / "ray") == output_files(tmp_path / "local")
    assert sorted(output_files(tmp_path / "ray")) == sorted(f"{name}/points.npz" for name in names)
    failures = [r for r in log_records(tmp_path / "ray") if r["status"] == "failed"]
    assert [r["name"] for r in failures] == ["broken"] and "broken.off" in failures[0]["message"]


def _closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.parametrize("listening", [False, True], ids=["nothing listens", "a silent listener"])
def test_an_address_without_a_ray_cluster_fails_within_the_timeout(tmp_path, listening):
    """In a new interpreter, as Ray keeps trying in a thread of its own after the timeout."""
    listener = socket.create_server(("127.0.0.1", 0)) if listening else None
    port = listener.getsockname()[1] if listener else _closed_port()
    command = [sys.executable, "-m", "korvex", "sample", str(real_mesh_path("elephant")), "--out",
               str(tmp_path / "out"), "--ray", f"127.0.0.1:{port}", "--ray-timeout", "5", "--no-progress"]
    try:
        began = time.monotonic()
        finished = subprocess.run(command, capture_output=True, text=True, timeout=120)
        seconds = time.monotonic() - began
    finally:
        if listener:
            listener.close()
    assert finished.returncode == 2, finished.stderr
    expected = "within 5 s" if listening else "no Ray cluster at"
    assert f"korvex: error: " in finished.stderr and expected in finished.stderr, finished.stderr
    assert f"127.0.0.1:{port}" in finished.stderr
    assert seconds < 60, f"gave up after {seconds:.0f} s"
    assert not output_files(tmp_path / "out")
