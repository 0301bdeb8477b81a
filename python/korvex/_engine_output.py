"""Keeping the line that every engine build prints out of a program's output.

The module's factories write a trace line ("CreateFromMesh!" and so on) to the C level's standard output, below
Python, so it is hidden at the file-descriptor level: descriptor 1 goes to the null device while Python's own
`sys.stdout` writes on to the real output through a duplicate of it. Nothing the program prints is lost, from
any thread, and child processes started meanwhile inherit the null device on descriptor 1."""

from __future__ import annotations

import contextlib
import io
import os
import sys
import threading
from typing import Iterator, Optional

_lock = threading.Lock()
_depth = 0  # regions open in this process; the first one hides, the last one restores
_saved_fd: Optional[int] = None  # the real standard output while hidden
_python_stdout: Optional[object] = None  # sys.stdout as it was, when it wrote to descriptor 1


def _writes_to_descriptor_1(stream) -> bool:
    try:
        return stream is not None and stream.fileno() == 1
    except (AttributeError, OSError, ValueError):  # io.StringIO, pytest's capture, a closed stream
        return False


def _hide() -> None:
    global _saved_fd, _python_stdout
    if sys.stdout is not None:
        sys.stdout.flush()
    _saved_fd = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, 1)
    finally:
        os.close(null)
    if _writes_to_descriptor_1(sys.stdout):
        _python_stdout = sys.stdout
        # Buffered as Python's own standard output is, so that a line printed by one thread is written whole.
        raw = io.BufferedWriter(io.FileIO(_saved_fd, "w", closefd=False))
        sys.stdout = io.TextIOWrapper(raw, encoding=sys.stdout.encoding, errors=sys.stdout.errors,
                                      line_buffering=True)


def _restore() -> None:
    global _saved_fd, _python_stdout
    if _python_stdout is not None:
        sys.stdout.flush()
        sys.stdout = _python_stdout
        _python_stdout = None
    os.dup2(_saved_fd, 1)
    os.close(_saved_fd)
    _saved_fd = None


@contextlib.contextmanager
def engine_lines_hidden() -> Iterator[None]:
    """Within this region the engines' trace lines (on the C level's standard output) are not shown; what
    Python prints to `sys.stdout` still is. Regions may nest and overlap across threads: the output is hidden
    from the first one's start to the last one's end."""
    global _depth
    with _lock:
        if _depth == 0:
            _hide()
        _depth += 1
    try:
        yield
    finally:
        with _lock:
            _depth -= 1
            if _depth == 0:
                _restore()
