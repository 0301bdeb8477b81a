"""Which meshes a run of korvex sample takes from its inputs, the names their outputs get (also when names
collide), and the inputs it refuses before any work."""

import shutil
import sys

import pytest

from cli_support import log_records, output_files, real_mesh_path, run_korvex

from korvex.collection import InputError, collect

trimesh = pytest.importorskip("trimesh")


@pytest.fixture
def tree(tmp_path):
    """tmp/data/{chairs/a.off, chairs/b.obj, tables/deep/c.ply, notes.md, .hidden.off}, tmp/list.txt."""
    data = tmp_path / "data"
    for relative in ("chairs/a.off", "chairs/b.obj", "tables/deep/c.ply", "notes.md", ".hidden.off"):
        (data / relative).parent.mkdir(parents=True, exist_ok=True)
        (data / relative).write_text("")
    (tmp_path / "list.txt").write_text("# chairs\ndata/chairs/a.off\n\ndata/tables/deep/c.ply  # a comment\n")
    return tmp_path


@pytest.mark.parametrize("inputs, names", [
    (["data"], ["chairs/a", "chairs/b", "tables/deep/c"]),
    (["data/chairs"], ["a", "b"]),
    (["data/tables/deep/c.ply", "data/chairs/a.off"], ["c", "a"]),
    (["list.txt"], ["data/chairs/a", "data/tables/deep/c"]),
])
def test_names_follow_the_inputs(tree, inputs, names):
    jobs = collect([tree / i for i in inputs], tree / "out", "points.npz").jobs
    assert [job.name for job in jobs] == names
    assert all(job.output == str((tree / "out" / job.name / "points.npz").resolve()) for job in jobs)


@pytest.mark.parametrize("inputs, jobs_or_error", [
    (["missing"], "no such file or directory"),
    (["empty"], "no meshes found"),
    (["data/chairs/a.off", "data/chairs/../chairs/a.off"], 1),  # one file named twice is one job
    (["data/tables", "data/tables/deep/c.ply"], 2),  # "deep/c" and "c"
])
def test_inputs_that_cannot_make_a_run_are_refused(tree, inputs, jobs_or_error):
    (tree / "empty").mkdir()
    arguments = ([tree / i for i in inputs], tree / "out", "points.npz")
    if isinstance(jobs_or_error, int):
        assert len(collect(*arguments).jobs) == jobs_or_error
    else:
        with pytest.raises(InputError, match=jobs_or_error):
            collect(*arguments)


@pytest.mark.parametrize("extra, inputs, names, renamed", [
    # Same stem, other suffix: both keep their suffix; the rest keep their names.
    (["chairs/a.obj"], ["data"], ["chairs/a.obj", "chairs/a.off", "chairs/b", "tables/deep/c"],
     ["chairs/a.obj", "chairs/a.off"]),
    # One stem under two input directories.
    (["chairs/c.off"], ["data/chairs", "data/tables/deep"], ["a", "b", "c.off", "c.ply"], ["c.off", "c.ply"]),
    # The same relative path under two input directories: numbered in input order.
    (["other/deep/c.ply"], ["data/tables", "data/other"], ["deep/c.ply", "deep/c.ply~2"],
     ["deep/c.ply", "deep/c.ply~2"]),
    # A suffixed name that is another file's stem (a.off.ply): numbered instead.
    (["chairs/a.obj", "chairs/a.off.ply"], ["data/chairs"], ["a.obj", "a.off~2", "a.off", "b"],
     ["a.obj", "a.off~2"]),
])
def test_colliding_names_keep_their_suffix(tree, extra, inputs, names, renamed):
    for relative in extra:
        (tree / "data" / relative).parent.mkdir(parents=True, exist_ok=True)
        (tree / "data" / relative).write_text("")
    collection = collect([tree / i for i in inputs], tree / "out", "points.npz")
    assert sorted(job.name for job in collection.jobs) == sorted(names)
    assert len({job.output for job in collection.jobs}) == len(names)
    assert sorted(job.name for job in collection.renamed) == renamed


def test_a_run_over_colliding_names_samples_both_and_says_so_once(tmp_path, capsys):
    mesh = real_mesh_path("elephant")
    (tmp_path / "data").mkdir()
    shutil.copy(mesh, tmp_path / "data" / "elephant.off")
    trimesh.load(mesh, force="mesh").export(tmp_path / "data" / "elephant.ply")
    assert run_korvex("sample", tmp_path / "data", "--out", tmp_path / "out", "--points", 500, "--no-progress") == 0
    assert sorted(output_files(tmp_path / "out")) == ["elephant.off/points.npz", "elephant.ply/points.npz"]
    assert capsys.readouterr().err.count("keep their suffix") == 1


def test_a_manifest_entry_that_is_missing_fails_alone(tmp_path):
    mesh = real_mesh_path("elephant")
    (tmp_path / "list.txt").write_text(f"{mesh}\nmissing.off\n")
    assert run_korvex("sample", tmp_path / "list.txt", "--out", tmp_path / "out", "--points", 500,
                      "--no-progress") == 1
    assert list(output_files(tmp_path / "out")) == ["elephant/points.npz"]
    (failure,) = [r for r in log_records(tmp_path / "out") if r["status"] == "failed"]
    assert failure["name"] == "missing" and "no such file" in failure["message"]


@pytest.mark.parametrize("option", [["--points", "0"], ["--uniform-ratio", "1.5"], ["--sigma", "nan"],
                                    ["--workers", "0"]])
def test_unusable_options_exit_with_status_2(tmp_path, option):
    with pytest.raises(SystemExit) as stopped:
        run_korvex("sample", real_mesh_path("elephant"), "--out", tmp_path, *option)
    assert stopped.value.code == 2


def test_ray_asked_for_but_missing_says_how_to_install_it(tmp_path, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "ray", None)  # import ray now raises ImportError
    assert run_korvex("sample", real_mesh_path("elephant"), "--out", tmp_path / "out", "--ray") == 2
    assert "pip install 'korvex[ray]'" in capsys.readouterr().err
    assert not (tmp_path / "out").exists()
