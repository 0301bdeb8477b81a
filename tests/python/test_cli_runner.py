"""The local process pool of korvex sample when a worker process dies: that mesh fails, the others are done."""

from cli_support import dying_work

from korvex.collection import MeshJob
from korvex.runner import run_in_processes


def test_a_worker_that_dies_fails_its_mesh_and_the_run_goes_on():
    jobs = [MeshJob(name, name, name) for name in ("first", "dies", "second", "third")]
    outcomes = {o.name: o for o in run_in_processes(dying_work, jobs, None, workers=1)}
    assert {name: o.status for name, o in outcomes.items()} == {
        "first": "done", "dies": "failed", "second": "done", "third": "done"}
    assert "ended unexpectedly" in outcomes["dies"].message
