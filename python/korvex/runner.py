"""Running one function over many meshes: in this process, in N local processes, or as tasks on a Ray cluster.

The work function takes (job, options, show_queries) and returns an Outcome; it catches the failures of its own
mesh, so the run always goes on. What is left to the runner are the failures of a whole worker (a process that
died, a task that Ray lost), which it turns into failed outcomes of the meshes that worker had in hand.
Outcomes come back to the driver as they finish, in any order; each worker writes its own outputs.
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
import multiprocessing
import os
from typing import Any, Callable, Iterable, Iterator, Optional, Sequence

from .collection import MeshJob



class RayMissing(ImportError):
    """Ray was asked for and cannot be imported."""


@dataclasses.dataclass(frozen=True)
class Outcome:
    name: str
    status: str  # "done", "skipped" or "failed"
    seconds: float = 0.0
    message: str = ""  # the cause of a failure
    details: dict = dataclasses.field(default_factory=dict)  # figures of the work (triangles, inside fraction...)


Work = Callable[[MeshJob, Any, bool], Outcome]


def failed(job: MeshJob, cause: BaseException | str) -> Outcome:
    message = cause if isinstance(cause, str) else f"{type(cause).__name__}: {cause}"
    return Outcome(job.name, "failed", message=message)


def run_here(work: Work, jobs: Sequence[MeshJob], options: Any, progress: bool) -> Iterator[Outcome]:
    """In this process, one mesh after the other (with `progress`, a progress bar over large meshes' queries)."""
    for job in jobs:
        yield work(job, options, progress)


def _limit_threads(threads: int) -> None:
    """Runs first in a new worker process, before the module and its OpenMP runtime are loaded (importing the
    package has already chosen OpenMP's wait policy)."""
    os.environ["OMP_NUM_THREADS"] = str(threads)
    os.environ["KORVEX_CPU_THREADS"] = str(threads)


def run_in_processes(work: Work, jobs: Sequence[MeshJob], options: Any, workers: int) -> Iterator[Outcome]:
    """In `workers` new processes (started by 'spawn': the module's device threads do not survive a fork). At
    most `workers` meshes are in hand at once: a process that dies (a crash in native code, the kernel's
    out-of-memory killer) breaks the pool, and those meshes are reported failed; the rest go on in a new pool."""
    threads = max(1, (os.cpu_count() or 1) // workers)
    remaining = list(reversed(jobs))
    while remaining:
        context = multiprocessing.get_context("spawn")
        with concurrent.futures.ProcessPoolExecutor(workers, mp_context=context, initializer=_limit_threads,
                                                    initargs=(threads,)) as pool:
            in_hand: dict[concurrent.futures.Future, MeshJob] = {}
            broken = False
            try:
                while (remaining or in_hand) and not broken:
                    while remaining and len(in_hand) < workers:
                        job = remaining.pop()
                        in_hand[pool.submit(work, job, options, False)] = job
                    finished, _ = concurrent.futures.wait(in_hand, return_when=concurrent.futures.FIRST_COMPLETED)
                    for future in finished:
                        job = in_hand.pop(future)
                        try:
                            yield future.result()
                        except concurrent.futures.process.BrokenProcessPool:
                            broken = True
                            yield failed(job, "its worker process ended unexpectedly")
                for job in in_hand.values():  # a broken pool: the others in hand are lost with it
                    yield failed(job, "its worker process ended unexpectedly")
            except BaseException:
                pool.shutdown(wait=False, cancel_futures=True)
                raise


def ray_module():
    try:
        import ray
    except ImportError as error:
        raise RayMissing(f"--ray needs Ray, which cannot be imported ({error}): pip install 'korvex[ray]' "
                         "(or pip install ray)") from error
    return ray


def run_on_ray(work: Work, jobs: Sequence[MeshJob], options: Any, address: Optional[str],
               workers: Optional[int]) -> Iterator[Outcome]:
    """As Ray tasks of one CPU each, one engine per task. Joins the Ray session the caller already started, else
    connects to the cluster at `address` (None: a new local cluster of `workers` CPUs, or all of them)."""
    ray = ray_module()
    started_here = not ray.is_initialized()
    if started_here:
        if address is None and not os.environ.get("RAY_ADDRESS"):
            ray.init(num_cpus=workers, log_to_driver=False, include_dashboard=False)
        else:  # a running cluster: its size is its own
            ray.init(address=address, log_to_driver=False)
    try:
        task = ray.remote(num_cpus=1, max_retries=0)(work)
        in_flight = {task.remote(job, options, False): job for job in jobs}
        try:
            while in_flight:
                finished, _ = ray.wait(list(in_flight), num_returns=1)
                for reference in finished:
                    job = in_flight.pop(reference)
                    try:
                        yield ray.get(reference)
                    except Exception as error:  # the task itself was lost (its worker died)
                        yield failed(job, f"the Ray task failed: {error}")
        finally:
            for reference in in_flight:
                ray.cancel(reference, force=True)
    finally:
        if started_here:
            ray.shutdown()


def run(work: Work, jobs: Sequence[MeshJob], options: Any, workers: int = 1, ray: bool = False,
        ray_address: Optional[str] = None, progress: bool = True) -> Iterable[Outcome]:
    """The outcomes of `work` over `jobs`, as they finish, on the chosen executor."""
    if ray:
        return run_on_ray(work, jobs, options, ray_address, workers)
    if workers > 1 and len(jobs) > 1:
        return run_in_processes(work, jobs, options, min(workers, len(jobs)))
    return run_here(work, jobs, options, progress)
