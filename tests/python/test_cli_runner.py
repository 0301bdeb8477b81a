"""The executors of korvex sample when things go wrong: a worker process that dies (that mesh fails, the others are
done), a parent killed with SIGKILL (its workers end with it), and a run interrupted by Ctrl-C (every mesh in hand
gets its line in the log, and the summary counts the files on disk)."""

import os
import re
import signal
import subprocess
import sys
import time

import pytest

from cli_support import dying_work, log_records, make_collection, output_files

from korvex.collection import MeshJob
from korvex.runner import run_in_processes

# The command in a new interpreter that takes SIGINT as KeyboardInterrupt also when the tests run with SIGINT
# ignored (as background jobs of a shell do), and so do the workers it spawns.
KORVEX = [sys.executable, "-c", "import signal, sys; signal.signal(signal.SIGINT, signal.default_int_handler); "
                                "from korvex.cli import main; sys.exit(main(sys.argv[1:]))"]


def test_a_worker_that_dies_fails_its_mesh_and_the_run_goes_on():
    jobs = [MeshJob(name, name, name) for name in ("first", "dies", "second", "third")]
    outcomes = []
    run_in_processes(dying_work, jobs, None, outcomes.append, workers=1, started=time.time())
    assert {o.name: o.status for o in outcomes} == {
        "first": "done", "dies": "failed", "second": "done", "third": "done"}
    assert "ended unexpectedly" in next(o for o in outcomes if o.name == "dies").message


def _descendants(ancestor):
    """Pids of the live processes below `ancestor` (its children, theirs, ...)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if fields[0] != "Z":
                parents[int(entry)] = int(fields[1])
    found, level = [], {ancestor}
    while level:
        level = {pid for pid, parent in parents.items() if parent in level}
        found.extend(level)
    return found


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def _wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.02)
    return condition()


@pytest.mark.skipif(not hasattr(os, "pidfd_open"), reason="workers end with the command on Linux")
def test_workers_end_when_their_parent_is_killed(tmp_path):
    names = make_collection(tmp_path / "meshes", copies=3)
    command = KORVEX + ["sample", str(tmp_path / "meshes"), "--out", str(tmp_path / "out"), "--points", "400000",
                        "--workers", "2", "--no-progress"]
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    workers = []
    try:
        assert _wait_until(lambda: output_files(tmp_path / "out"), 120), "the workers must be at work"
        workers.extend(_descendants(process.pid))
        assert len(workers) >= 2, "the run must have started its workers"
        still_running = process.poll() is None
        process.kill()
        process.wait()
        assert still_running and len(output_files(tmp_path / "out")) < len(names), "killed before the end"
        assert _wait_until(lambda: not any(_alive(pid) for pid in set(workers)), 10), \
            f"workers {[pid for pid in set(workers) if _alive(pid)]} outlived their parent"
    finally:
        process.kill()
        for pid in set(workers) | set(_descendants(process.pid)):
            if _alive(pid):
                os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("workers", [1, 2])
def test_an_interrupted_run_logs_every_mesh_in_hand_and_counts_the_files(tmp_path, workers):
    names = make_collection(tmp_path / "meshes", copies=3)
    out = tmp_path / "out"
    arguments = ["sample", str(tmp_path / "meshes"), "--out", str(out), "--points", "400000", "--no-progress",
                 "--workers", str(workers)]
    process = subprocess.Popen(KORVEX + arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
    try:
        assert _wait_until(lambda: output_files(out) or process.poll() is not None, 120)
        os.killpg(process.pid, signal.SIGINT)  # Ctrl-C at a terminal: the command and its workers
        stdout, stderr = process.communicate(timeout=120)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
    assert process.returncode == 130, stderr
    on_disk = {path.rsplit("/", 1)[0] for path in output_files(out)}
    assert 1 <= len(on_disk) < len(names), "interrupted after the first mesh and before the last"

    records = log_records(out)
    assert len({r["name"] for r in records}) == len(records), "one line per mesh"
    assert {r["status"] for r in records} <= {"done", "failed", "interrupted"}
    assert {r["name"] for r in records if r["status"] == "done"} == on_disk
    summary = re.search(r"interrupted in [\d.]+ s: (\d+) done, 0 skipped, (\d+) failed", stdout)
    assert summary and int(summary[1]) == len(on_disk), stdout
    assert not list(out.rglob("*.partial*"))

    # The rerun logs what it skips as well as what it does.
    logged = len(records)
    subprocess.run(KORVEX + arguments, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    rerun = {r["name"]: r["status"] for r in log_records(out)[logged:]}
    assert rerun == {**{name: "done" for name in names}, **{name: "skipped" for name in on_disk},
                     "broken": "failed"}
