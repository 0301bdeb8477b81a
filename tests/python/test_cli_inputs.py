"""Which meshes a run of korvex sample takes from its inputs, the names their outputs get, and the inputs it
refuses before any work."""

import sys

import pytest

from cli_support import log_records, output_files, real_mesh_path, run_korvex

from korvex.collection import InputError, collect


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
    jobs = collect([tree / i for i in inputs], tree / "out", "points.npz")
    assert [job.name for job in jobs] == names
    assert all(job.output == str((tree / "out" / job.name / "points.npz").resolve()) for job in jobs)


@pytest.mark.parametrize("inputs, jobs_or_error", [
    (["missing"], "no such file or directory"),
    (["empty"], "no meshes found"),
    (["data/chairs", "data/tables/deep"], "would both write"),  # chairs/c.off and deep/c.ply are both "c"
    (["data/chairs/a.off", "data/chairs/../chairs/a.off"], 1),  # one file named twice is one job
    (["data/tables", "data/tables/deep/c.ply"], 2),  # "deep/c" and "c"
])
def test_inputs_that_cannot_make_a_run_are_refused(tree, inputs, jobs_or_error):
    (tree / "empty").mkdir()
    (tree / "data" / "chairs" / "c.off").write_text("")
    arguments = ([tree / i for i in inputs], tree / "out", "points.npz")
    if isinstance(jobs_or_error, int):
        assert len(collect(*arguments)) == jobs_or_error
    else:
        with pytest.raises(InputError, match=jobs_or_error):
            collect(*arguments)


def test_two_meshes_with_one_output_are_refused(tree):
    (tree / "data" / "chairs" / "a.obj").write_text("")
    with pytest.raises(InputError, match="would both write"):
        collect([tree / "data"], tree / "out", "points.npz")
    assert run_korvex("sample", tree / "data", "--out", tree / "out") == 2
    assert not (tree / "out").exists(), "nothing may be written before the inputs are known to be sound"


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
