"""The output directory of a `korvex sample` run: one run at a time writes to it, its own files (the log and the
lock) are never taken by a mesh's output, and nothing is written outside it, also not through a symbolic link
inside it that leads out.

The lock is an exclusive `flock` on `OUT/.korvex-sample.lock`, held by the run's own process while it runs and
released by the system however the process ends; the file stays (removing it would race with a run that is
opening it). A second run into the same directory is refused at once.
"""

from __future__ import annotations

import contextlib
import fcntl
import os
import pathlib
from typing import Iterator

LOG_NAME = "korvex-sample.log"
LOCK_NAME = ".korvex-sample.lock"
RUN_FILE_NAMES = (LOG_NAME, LOCK_NAME)


class UnusableOutput(OSError):
    """An output directory the run cannot use: another run holds it, or a run file is a symbolic link."""


@contextlib.contextmanager
def run_lock(out_dir: pathlib.Path) -> Iterator[None]:
    """Holds the directory's lock while the block runs; UnusableOutput when another run holds it, or when one of
    the run's files is a symbolic link (the run would write wherever it leads)."""
    out_dir.mkdir(parents=True, exist_ok=True)
    for name in RUN_FILE_NAMES:
        if (out_dir / name).is_symlink():
            raise UnusableOutput(f"{out_dir / name} is a symbolic link: korvex writes its run files only in "
                                 f"{out_dir} itself (remove the link)")
    descriptor = os.open(out_dir / LOCK_NAME, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    try:
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = os.pread(descriptor, 32, 0).decode("ascii", "replace").strip() or "unknown"
            raise UnusableOutput(f"another korvex sample run (process {holder}) is writing to {out_dir}: wait "
                                 "until it ends, or choose another --out") from None
        os.ftruncate(descriptor, 0)
        os.pwrite(descriptor, f"{os.getpid()}\n".encode("ascii"), 0)
        yield
    finally:
        os.close(descriptor)


def require_inside(path: pathlib.Path, out_dir: pathlib.Path) -> None:
    """Raises UnusableOutput when writing `path` (below `out_dir`) would leave `out_dir`: when the deepest part of
    its directory that exists already resolves, through symbolic links, to a place outside `out_dir`."""
    root = out_dir.resolve()
    existing = path.parent
    while not os.path.lexists(existing) and existing != existing.parent:
        existing = existing.parent
    resolved = existing.resolve()
    if resolved != root and root not in resolved.parents:
        raise UnusableOutput(f"{path} would be written to {resolved}, outside {out_dir}, through a symbolic link: "
                             "not written")
