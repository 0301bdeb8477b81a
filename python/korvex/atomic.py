"""Output files that appear whole or not at all: written under a temporary name in the same directory, flushed to
disk, then renamed over the final name. A run stopped at any moment leaves either the previous file or the new
one, never a truncated file that a later run would take for finished work."""

from __future__ import annotations

import contextlib
import glob
import os
import pathlib
from typing import BinaryIO, Iterator

PARTIAL_SUFFIX = ".partial"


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
