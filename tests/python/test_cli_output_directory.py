"""The output directory of korvex sample: one run at a time (a second is refused with status 2), temporaries of
writers at work survive another writer's clean-up, meshes named like the run's own files do not take their
place, and nothing is written outside it through symbolic links."""

import os

import pytest

from cli_support import log_records, run_korvex
from shapes import icosphere

from korvex.atomic import atomic_file, replaced_on_success
from korvex.output_directory import run_lock

trimesh = pytest.importorskip("trimesh")


def write_sphere(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    trimesh.Trimesh(*icosphere(1), process=False).export(path)


def sample(*inputs, out, extra=()):
    return run_korvex("sample", *inputs, "--out", out, "--points", 300, "--no-progress", *extra)


def test_a_second_run_into_one_directory_is_refused_until_the_first_ends(tmp_path, capsys):
    write_sphere(tmp_path / "in" / "a.off")
    out = tmp_path / "out"
    with run_lock(out):  # another run holds the directory
        assert sample(tmp_path / "in", out=out) == 2
        error = capsys.readouterr().err
        assert f"another korvex sample run (process {os.getpid()}) is writing to {out}" in error
        assert not (out / "a").exists()
    assert sample(tmp_path / "in", out=out) == 0
    assert (out / "a" / "points.npz").is_file()


def test_temporaries_of_a_writer_at_work_survive_another_writers_clean_up(tmp_path):
    target = tmp_path / "points.npz"
    abandoned = tmp_path / ".points.4242.partial.npz"  # left by a writer that was killed
    abandoned.write_bytes(b"left behind")
    with replaced_on_success(target) as first:
        first.write_bytes(b"first")
        with atomic_file(target) as second:  # a second writer of the same file, meanwhile
            second.write(b"second")
        assert first.read_bytes() == b"first", "the first writer's temporary was removed"
        assert not abandoned.exists()
    assert target.read_bytes() == b"first"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["points.npz"]


@pytest.mark.parametrize("meshes, manifest, outputs", [
    (["korvex-sample.log.off"], None, ["korvex-sample.log.off"]),
    (["korvex-sample.log/a.off", "b.off"], None, ["korvex-sample.log~2/a.off", "b"]),
    ([".korvex-sample.lock.off"], "list.txt", [".korvex-sample.lock.off"]),
], ids=["a mesh named like the log", "a directory named like the log", "a mesh named like the lock"])
def test_meshes_named_like_the_run_files_are_renamed(tmp_path, capsys, meshes, manifest, outputs):
    source = tmp_path / "in"
    for mesh in meshes:
        write_sphere(source / mesh)
    if manifest is not None:
        (source / manifest).write_text("\n".join(meshes) + "\n")
    out = tmp_path / "out"
    assert sample(source / manifest if manifest else source, out=out) == 0
    assert "keep their suffix (or a number)" in capsys.readouterr().err
    assert sorted(p.relative_to(out).parent.as_posix() for p in out.rglob("points.npz")) == sorted(outputs)
    assert sorted(record["name"] for record in log_records(out) if record["status"] == "done") == sorted(outputs)


def link_subdirectory_out(out, outside):
    (out / "sub").symlink_to(outside, target_is_directory=True)


def link_log_out(out, outside):
    (out / "korvex-sample.log").symlink_to(outside / "kept.txt")


def link_lock_out(out, outside):
    (out / ".korvex-sample.lock").symlink_to(outside / "kept.txt")


def link_output_out(out, outside):
    (out / "sub" / "a").mkdir(parents=True)
    (out / "sub" / "a" / "points.npz").symlink_to(outside / "kept.txt")


def link_inside(out, outside):
    (out / "elsewhere").mkdir()
    (out / "sub").symlink_to(out / "elsewhere", target_is_directory=True)


@pytest.mark.parametrize("link, status, message, written", [
    (link_subdirectory_out, 1, "outside", None),
    (link_log_out, 2, "is a symbolic link", None),
    (link_lock_out, 2, "is a symbolic link", None),
    (link_output_out, 0, "", "sub/a/points.npz"),
    (link_inside, 0, "", "elsewhere/a/points.npz"),
], ids=["a directory linked out", "the log linked out", "the lock linked out", "an output file linked out",
        "a directory linked inside"])
def test_nothing_is_written_outside_the_directory_through_links(tmp_path, capsys, link, status, message, written):
    write_sphere(tmp_path / "in" / "sub" / "a.off")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "kept.txt").write_text("not korvex's")
    out = tmp_path / "out"
    out.mkdir()
    link(out, outside)
    assert sample(tmp_path / "in", out=out, extra=["--overwrite"]) == status
    assert message in capsys.readouterr().err
    assert sorted(p.name for p in outside.iterdir()) == ["kept.txt"]
    assert (outside / "kept.txt").read_text() == "not korvex's"
    if written is not None:
        assert (out / written).is_file() and not (out / written).is_symlink()
