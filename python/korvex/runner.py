"""Running one function over many meshes: in this process, in N local processes, or as tasks on a Ray cluster.

The work function takes (job, options, show_queries) and returns an Outcome; it catches the failures of its own
mesh, so the run always goes on. What is left to the runner are the failures of a whole worker (a process that
died, a task that Ray lost), which it turns into failed outcomes of the meshes that worker had in hand.
Outcomes are handed to `record` as they finish, in any order; each worker writes its own outputs.

When the run is interrupted (Ctrl-C), every mesh in hand still gets one outcome before KeyboardInterrupt goes on:
the one its worker returned, "done" when its output was written completely during this run (outputs appear
whole or not at all), otherwise "interrupted".
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
import multiprocessing
import os
import time
from typing import Any, Callable, Optional, Sequence

from .collection import MeshJob


class RayMissing(ImportError):
    """Ray was asked for and cannot be imported."""


class RayUnreachable(ConnectionError):
    """The Ray cluster asked for cannot be joined within the timeout."""


@dataclasses.dataclass(frozen=True)
class Outcome:
    name: str
    status: str  # "done", "skipped", "failed" or "interrupted"
    seconds: float = 0.0
    message: str = ""  # the cause of a failure
    details: dict = dataclasses.field(default_factory=dict)  # figures of the work (triangles, inside fraction...)


Work = Callable[[MeshJob, Any, bool], Outcome]
Record = Callable[[Outcome], None]

RAY_TIMEOUT_SECONDS = 30.0


def failed(job: MeshJob, cause: BaseException | str) -> Outcome:
    message = cause if isinstance(cause, str) else f"{type(cause).__name__}: {cause}"
    return Outcome(job.name, "failed", message=message)


def settled(job: MeshJob, started: float) -> Outcome:
    """The outcome of a mesh whose worker returned nothing because the run was interrupted: done when its output
    was written during this run, else interrupted."""
    try:
        written = os.stat(job.output).st_mtime >= started
    except OSError:
        written = False
    if written:
        return Outcome(job.name, "done", message="finished as the run was interrupted")
    return Outcome(job.name, "interrupted")


def run_here(work: Work, jobs: Sequence[MeshJob], options: Any, record: Record, progress: bool,
             started: float) -> None:
    """In this process, one mesh after the other (with `progress`, a progress bar over large meshes' queries)."""
    for job in jobs:
        try:
            outcome = work(job, options, progress)
        except KeyboardInterrupt:
            record(settled(job, started))
            raise
        record(outcome)


# Imported once by the fork server that starts the worker processes (NumPy, trimesh, SciPy), so that each worker
# begins at once instead of importing them again (half a second of CPU time each). Not the module, whose threads
# each worker sizes first.
WORKER_PRELOAD = ["korvex.jobs", "korvex.loading"]


def _start_worker(threads: int, command: int) -> None:
    """Runs first in a new worker process, before the module and its OpenMP runtime are loaded (the fork server
    loaded NumPy, trimesh and SciPy, with NumPy's and SciPy's OpenBLAS on one thread): its thread counts, and its
    end when the command (process `command`) ends."""
    os.environ["OMP_NUM_THREADS"] = str(threads)
    os.environ["KORVEX_CPU_THREADS"] = str(threads)
    end_with(command)


def end_with(command: int) -> None:
    """Ends this process as soon as process `command` ends, however it ends (kill -9 included), or at once if it
    has ended already: a thread waits on a pidfd of it (Linux 5.3 and later; elsewhere nothing is done). A parent
    death signal would not do: the workers' parent is the fork server, which lives as long as they do."""
    import select
    import threading

    if not hasattr(os, "pidfd_open"):
        return
    try:
        handle = os.pidfd_open(command)
    except ProcessLookupError:
        os._exit(1)
    except OSError:  # a kernel without pidfds
        return

    def wait_for_the_command() -> None:
        select.select([handle], [], [])
        os._exit(1)

    threading.Thread(target=wait_for_the_command, name="korvex-end-with-command", daemon=True).start()


def _worker_context() -> multiprocessing.context.BaseContext:
    """Worker processes forked by a fork server (a clean single-threaded process; the module's device threads
    would not survive a fork of this one), which starts with NumPy's and SciPy's OpenBLAS on one thread: the
    work needs none of theirs, and each of their pools of one thread per core spins for about a second of CPU
    time when it starts."""
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # read by the fork server when it starts
    context = multiprocessing.get_context("forkserver")
    context.set_forkserver_preload(WORKER_PRELOAD)
    return context


def largest_first(jobs: Sequence[MeshJob]) -> list[MeshJob]:
    """The jobs by the size of their files, largest first, so that workers do not wait at the end of a run for
    the one large mesh begun last (the outputs do not depend on the order)."""
    def size(job: MeshJob) -> int:
        try:
            return os.stat(job.source).st_size
        except OSError:
            return 0

    return sorted(jobs, key=size, reverse=True)


def threads_per_worker(workers: int) -> int:
    """Device threads of each of `workers` processes: the cores shared out, rounded up so that no core idles
    (the device's workers block while they wait, so a few more threads than cores cost little)."""
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    return max(1, -(-cores // workers))


def run_in_processes(work: Work, jobs: Sequence[MeshJob], options: Any, record: Record, workers: int,
                     started: float) -> None:
    """In `workers` new processes (see `_worker_context`), which end with this one. At most `workers` meshes are
    in hand at once: a process that dies (a crash in native code, the kernel's out-of-memory killer) breaks the
    pool, and those meshes are reported failed; the rest go on in a new pool."""
    remaining = list(reversed(largest_first(jobs)))
    context = _worker_context()
    while remaining:
        pool = concurrent.futures.ProcessPoolExecutor(workers, mp_context=context, initializer=_start_worker,
                                                      initargs=(threads_per_worker(workers), os.getpid()))
        in_hand: dict[concurrent.futures.Future, MeshJob] = {}
        try:
            broken = False
            while (remaining or in_hand) and not broken:
                while remaining and len(in_hand) < workers:
                    job = remaining.pop()
                    in_hand[pool.submit(work, job, options, False)] = job
                finished, _ = concurrent.futures.wait(in_hand, return_when=concurrent.futures.FIRST_COMPLETED)
                for future in finished:
                    try:
                        outcome = future.result()
                    except concurrent.futures.process.BrokenProcessPool:
                        broken = True
                        outcome = failed(in_hand[future], "its worker process ended unexpectedly")
                    record(outcome)
                    del in_hand[future]
            for job in in_hand.values():  # a broken pool: the others in hand are lost with it
                record(failed(job, "its worker process ended unexpectedly"))
            in_hand.clear()
            pool.shutdown()
        except KeyboardInterrupt:
            # The workers got the interrupt too when it came from the terminal; those that did not finish their
            # mesh first. A second interrupt stops the wait, and the workers end with this process.
            pool.shutdown(wait=True, cancel_futures=True)
            for future, job in in_hand.items():
                returned = future.done() and not future.cancelled() and future.exception() is None
                outcome = future.result() if returned else None
                record(outcome if isinstance(outcome, Outcome) else settled(job, started))
            raise


def ray_module():
    try:
        import ray
    except ImportError as error:
        raise RayMissing(f"--ray needs Ray, which cannot be imported ({error}): pip install 'korvex[ray]' "
                         "(or pip install ray)") from error
    return ray


def _address_reachable(address: str, timeout: float) -> Optional[str]:
    """None when something listens at `address` ("host:port", or "ray://host:port"), else why not. Addresses of
    other forms ("auto") are left to Ray."""
    import socket

    host, _, port = address.removeprefix("ray://").rpartition(":")
    if not host or not port.isdigit():
        return None
    try:
        socket.create_connection((host, int(port)), timeout=timeout).close()
    except OSError as error:
        return str(error) or type(error).__name__
    return None


def connect_to_ray(ray, address: Optional[str], workers: Optional[int], timeout: float) -> None:
    """Starts a local cluster of `workers` CPUs (address None and no RAY_ADDRESS), or joins the cluster at
    `address` (or RAY_ADDRESS) within `timeout` seconds; RayUnreachable otherwise."""
    import threading

    if address is None and not os.environ.get("RAY_ADDRESS"):
        ray.init(num_cpus=workers, log_to_driver=False, include_dashboard=False)
        return
    target = address or os.environ["RAY_ADDRESS"]
    reason = _address_reachable(target, timeout)
    if reason is not None:
        raise RayUnreachable(f"no Ray cluster at {target}: {reason} (start one with `ray start --head`, see "
                             "README, or leave out the address for a new local cluster)")
    failure: list[BaseException] = []

    def join() -> None:
        try:
            ray.init(address=address, log_to_driver=False)
        except BaseException as error:  # handed to the caller's thread
            failure.append(error)

    joining = threading.Thread(target=join, daemon=True, name="korvex-ray-init")
    joining.start()
    joining.join(timeout)
    if joining.is_alive():
        raise RayUnreachable(f"could not join the Ray cluster at {target} within {timeout:g} s (--ray-timeout); "
                             "is it a Ray cluster of the same Ray version, with the same authentication?")
    if failure:
        raise RayUnreachable(f"could not join the Ray cluster at {target}: {type(failure[0]).__name__}: "
                             f"{failure[0]}") from failure[0]


def run_on_ray(work: Work, jobs: Sequence[MeshJob], options: Any, record: Record, address: Optional[str],
               workers: Optional[int], timeout: float, started: float) -> None:
    """As Ray tasks of one CPU each, one engine per task. Joins the Ray session the caller already started, else
    connects to the cluster at `address` (None: a new local cluster of `workers` CPUs, or all of them)."""
    ray = ray_module()
    started_here = not ray.is_initialized()
    if started_here:
        connect_to_ray(ray, address, workers, timeout)
    try:
        task = ray.remote(num_cpus=1, max_retries=0)(work)
        in_flight = {task.remote(job, options, False): job for job in largest_first(jobs)}
        try:
            while in_flight:
                finished, _ = ray.wait(list(in_flight), num_returns=1)
                for reference in finished:
                    try:
                        outcome = ray.get(reference)
                    except Exception as error:  # the task itself was lost (its worker died)
                        outcome = failed(in_flight[reference], f"the Ray task failed: {error}")
                    record(outcome)
                    del in_flight[reference]
        except KeyboardInterrupt:
            finished, _ = ray.wait(list(in_flight), num_returns=len(in_flight), timeout=0)
            for reference, job in in_flight.items():
                outcome = _ray_result(ray, reference) if reference in finished else None
                record(outcome if isinstance(outcome, Outcome) else settled(job, started))
            in_flight = {reference: job for reference, job in in_flight.items() if reference not in finished}
            raise
        finally:
            for reference in in_flight:
                ray.cancel(reference, force=True)
    finally:
        if started_here:
            ray.shutdown()


def _ray_result(ray, reference) -> Optional[Outcome]:
    try:
        return ray.get(reference, timeout=0)
    except Exception:
        return None


def run(work: Work, jobs: Sequence[MeshJob], options: Any, record: Record, workers: int = 1, ray: bool = False,
        ray_address: Optional[str] = None, ray_timeout: float = RAY_TIMEOUT_SECONDS, progress: bool = True) -> None:
    """Hands the outcome of `work` on each of `jobs` to `record` as it finishes, on the chosen executor. An
    interrupt (KeyboardInterrupt) is raised again after every mesh in hand has had its outcome recorded."""
    started = time.time()
    if ray:
        run_on_ray(work, jobs, options, record, ray_address, workers, ray_timeout, started)
    elif workers > 1 and len(jobs) > 1:
        run_in_processes(work, jobs, options, record, min(workers, len(jobs)), started)
    else:
        run_here(work, jobs, options, record, progress, started)

