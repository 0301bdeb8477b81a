"""korvex sample --ray on a local Ray cluster started here: the same files as the local path, bit for bit."""

import pytest

from cli_support import log_records, make_collection, output_files, run_korvex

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
