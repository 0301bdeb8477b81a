"""Hiding the line that every engine build prints, for tools that print tables of their own."""
import contextlib
import os
import sys


@contextlib.contextmanager
def engine_lines_hidden():
    """Keeps the lines that engines print when they are built (on the C level's standard output) out of the
    caller's output."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "wb") as devnull:
        os.dup2(devnull.fileno(), 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)
