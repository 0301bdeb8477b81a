"""Output files that appear whole or not at all: written under a temporary name in the same directory, flushed to
disk, then renamed over the final name. A run stopped at any moment leaves either the previous file or the new
one, never a truncated file that a later run would take for finished work.

Temporary names are unique to their writer (process and a random part), and a writer holds a lock (`flock`) on
its temporary file from before the file bears that name until it is renamed, so that what a stopped writer left
behind is removed while the temporaries of writers still at work (another process, another host sharing the
directory) are not."""

from __future__ import annotations

import contextlib
import errno
import fcntl
import glob
import os
import pathlib
import secrets
from typing import BinaryIO, Iterator

PARTIAL_SUFFIX = ".partial"
ZEROS_CHUNK = 1 << 22


def partial_path(path: pathlib.Path) -> pathlib.Path:
    """The temporary name under which `path` is written: hidden, in the same directory (so the rename stays on one
    file system), unique to this writer, with the same suffix (writers that pick a format by suffix see it)."""
    return path.with_name(f".{path.stem}.{os.getpid()}-{secrets.token_hex(4)}{PARTIAL_SUFFIX}{path.suffix}")


def remove_stale_partials(path: pathlib.Path) -> None:
    """Removes what earlier writers of `path` that were stopped left behind: temporaries that no writer holds
    locked."""
    for partial in path.parent.glob(f".{glob.escape(path.stem)}.*{PARTIAL_SUFFIX}{path.suffix}"):
        with contextlib.suppress(OSError):
            _remove_if_abandoned(partial)


def _remove_if_abandoned(partial: pathlib.Path) -> None:
    descriptor = os.open(partial, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return  # a writer at work
        partial.unlink()
    finally:
        os.close(descriptor)


def _created_locked(temporary: pathlib.Path) -> int:
    """A descriptor of a new file at `temporary`, locked before the file bears that name: created under a name of
    its own that no writer removes, locked, then renamed."""
    opening = temporary.with_name(temporary.name + ".opening")
    held = os.open(opening, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(held, fcntl.LOCK_SH)
        os.rename(opening, temporary)
    except BaseException:
        os.close(held)
        with contextlib.suppress(OSError):
            opening.unlink()
        raise
    return held


@contextlib.contextmanager
def replaced_on_success(path: pathlib.Path) -> Iterator[pathlib.Path]:
    """Yields a temporary path to write, created and locked; on success it is synced and renamed to `path`, on
    failure removed."""
    path.parent.mkdir(parents=True, exist_ok=True)
    remove_stale_partials(path)
    temporary = partial_path(path)
    held = _created_locked(temporary)
    try:
        yield temporary
        with open(temporary, "rb+") as written:
            os.fsync(written.fileno())
        os.replace(temporary, path)
    finally:
        with contextlib.suppress(FileNotFoundError):
            temporary.unlink()
        os.close(held)


@contextlib.contextmanager
def atomic_file(path: pathlib.Path) -> Iterator[BinaryIO]:
    """Yields a binary file to write; it becomes `path` only when the block ends without an exception."""
    with replaced_on_success(path) as temporary, open(temporary, "wb") as file:
        yield file


def reserve_space(file: BinaryIO, size: int, what: str) -> None:
    """Gives `file` its first `size` bytes on disk now (zeros where nothing was written), so that pages of a memory
    map over them never fault for want of space later. A full disk raises OSError naming `what`."""
    try:
        try:
            os.posix_fallocate(file.fileno(), 0, size)
        except OSError as error:
            if error.errno not in (errno.EOPNOTSUPP, errno.EINVAL, errno.ENOSYS):
                raise
            _write_zeros(file, size)  # a file system without fallocate: the blocks are taken by writing them
    except OSError as error:
        if error.errno in (errno.ENOSPC, errno.EDQUOT):
            raise OSError(error.errno, f"not enough space for {what} ({size / 2**20:.1f} MiB) in "
                                       f"{pathlib.Path(file.name).parent}") from error
        raise


def _write_zeros(file: BinaryIO, size: int) -> None:
    file.seek(0, os.SEEK_END)
    zeros = bytes(ZEROS_CHUNK)
    while (written := file.tell()) < size:
        file.write(zeros[:min(ZEROS_CHUNK, size - written)])
    file.flush()
    os.fsync(file.fileno())
