"""Which meshes a run of korvex sample takes from its inputs, the names their outputs get (also when names
collide), and the inputs it refuses before any work."""

import re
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
    (tmp_path / "list.txt").write_text("# chairs\ndata/chairs/a.off\n\n  data/tables/deep/c.ply  \n")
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


@pytest.mark.parametrize("manifest, names_or_error", [
    (b"a#b.off\n#a.off\n  # a.off\n./#c.off\n", ["a#b", "#c"]),  # only lines that begin with # are comments
    (b"a#b.off\n.\n", r"manifest .*list.txt, line 2: '.' is a directory"),
    (b"a#b.off\r\nsub\r\n", r"line 2: 'sub' is a directory"),
    (b"a#b.off\n\n\xff.off\n", r"manifest .*list.txt, line 3: not UTF-8 text \(byte 1 of the line\)"),
    (b"a\0.off\n", "line 1: a file name cannot hold a NUL character"),
], ids=["literal", "dot", "directory", "not UTF-8", "NUL"])
def test_manifest_lines_are_taken_literally_and_bad_ones_exit_2(tmp_path, capsys, manifest, names_or_error):
    (tmp_path / "sub").mkdir()
    for name in ("a#b.off", "#c.off"):
        shutil.copy(real_mesh_path("elephant"), tmp_path / name)
    (tmp_path / "list.txt").write_bytes(manifest)
    if isinstance(names_or_error, list):
        assert [job.name for job in collect([tmp_path / "list.txt"], tmp_path / "out", "points.npz").jobs] \
            == names_or_error
        return
    assert run_korvex("sample", tmp_path / "list.txt", "--out", tmp_path / "out", "--no-progress") == 2
    assert re.search(names_or_error, capsys.readouterr().err)
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("option, message", [
    (["--points", "0"], "--points: must be at least 1, not 0"),
    (["--points", "-5"], "--points: must be at least 1"),
    (["--uniform-ratio", "1.5"], r"--uniform-ratio: must lie in \[0, 1\]"),
    (["--uniform-ratio", "nan"], "--uniform-ratio: must be a finite number"),
    (["--sigma", "nan"], "--sigma: must be a finite number, not nan"),
    (["--sigma", "inf"], "--sigma: must be a finite number, not inf"),
    (["--sigma", "-0.1"], r"--sigma: must lie in \[0, 1000\]"),
    (["--padding", "1e308"], r"--padding: must lie in \[0, 1000\], not 1e308"),
    (["--padding=-inf"], "--padding: must be a finite number"),
    (["--threshold", "nan"], "--threshold: must be a finite number, not nan"),
    (["--threshold", "half"], "--threshold: must be a number, not 'half'"),
    (["--seed", "-1"], "--seed: must be at least 0, not -1"),
    (["--workers", "0"], "--workers: must be at least 1"),
    (["--ray-timeout", "inf"], "--ray-timeout: must be a finite number"),
    (["--ray-timeout", "0"], "--ray-timeout: must be a positive number"),
], ids=lambda value: " ".join(value) if isinstance(value, list) else None)
def test_unusable_options_exit_with_status_2(tmp_path, capsys, option, message):
    with pytest.raises(SystemExit) as stopped:
        run_korvex("sample", real_mesh_path("elephant"), "--out", tmp_path / "out", *option)
    assert stopped.value.code == 2
    assert re.search(message, capsys.readouterr().err)
    assert not (tmp_path / "out").exists()


def test_ray_asked_for_but_missing_says_how_to_install_it(tmp_path, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "ray", None)  # import ray now raises ImportError
    assert run_korvex("sample", real_mesh_path("elephant"), "--out", tmp_path / "out", "--ray") == 2
    assert "pip install 'korvex[ray]'" in capsys.readouterr().err
    assert not (tmp_path / "out").exists()
