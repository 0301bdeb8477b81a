"""Output files that appear whole or not at all: written under a temporary name in the same directory, flushed to
disk, then renamed over the final name. A run stopped at any moment leaves either the previous file or the new
one, never a truncated file that a later run would take for finished work."""

from __future__ import annotations

import contextlib
import errno
import glob
import os
import pathlib
from typing import BinaryIO, Iterator

PARTIAL_SUFFIX = ".partial"
ZEROS_CHUNK = 1 << 22


def partial_path(path: pathlib.Path) -> pathlib.Path:
    """The temporary name under which `path` is written: hidden, in the same directory (so the rename stays on one
    file system), unique to this process, with the same suffix (writers that pick a format by suffix see it)."""
    return path.with_name(f".{path.stem}.{os.getpid()}{PARTIAL_SUFFIX}{path.suffix}")


def remove_stale_partials(path: pathlib.Path) -> None:
    """Removes what earlier runs that were stopped while writing `path` left behind."""
    for stale in path.parent.glob(f".{glob.escape(path.stem)}.*{PARTIAL_SUFFIX}{path.suffix}"):
        with contextlib.suppress(OSError):
            stale.unlink()


@contextlib.contextmanager
def replaced_on_success(path: pathlib.Path) -> Iterator[pathlib.Path]:
    """Yields a temporary path to write; on success it is synced and renamed to `path`, on failure removed."""
    path.parent.mkdir(parents=True, exist_ok=True)
    remove_stale_partials(path)
    temporary = partial_path(path)
    try:
        yield temporary
        with open(temporary, "rb+") as written:
            os.fsync(written.fileno())
        os.replace(temporary, path)
    finally:
        with contextlib.suppress(FileNotFoundError):
            temporary.unlink()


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
