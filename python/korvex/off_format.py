"""Reading OFF files (Object File Format, text form) in a few array passes.

A header keyword ending in OFF (OFF, COFF, NOFF, STOFF, ...; comments after `#`), the counts "V F E" (on the
keyword's line or the next), V vertex lines (x y z, then any colours, normals or texture coordinates, ignored)
and F face lines ("n i1 ... in", then any colour, ignored). Polygons of more than three corners are split into
triangle fans (i1, ik, ik+1), as trimesh does. Every number of the file is parsed at once and the lines are found
from the bytes, so a file of 300k triangles takes a fraction of a second (trimesh reads OFF line by line in
Python, and fails on polygon faces with NumPy 2.4).
"""

from __future__ import annotations

import pathlib
import re

import numpy as np

_COMMENT = re.compile(rb"#[^\n]*")
_WHITESPACE = np.zeros(256, bool)
_WHITESPACE[[9, 10, 11, 12, 13, 32]] = True


class BinaryOff(ValueError):
    """The file is an OFF file in binary form, which this reader leaves to others."""


def read_off(path: pathlib.Path) -> tuple[np.ndarray, np.ndarray]:
    """Vertices (V, 3) float64 and triangles (N, 3) int64 of a text OFF file; ValueError saying what is wrong
    with a file that is not one."""
    text = _COMMENT.sub(b"", path.read_bytes())
    keyword_match = re.match(rb"\s*(\S+)", text)
    keyword = keyword_match.group(1) if keyword_match else b""
    if not keyword.upper().endswith(b"OFF"):
        raise ValueError(f"expected an OFF header, found {keyword[:20].decode(errors='replace')!r}")
    body = text[keyword_match.end():]
    if body.split(b"\n", 1)[0].strip().upper().startswith(b"BINARY"):
        raise BinaryOff("an OFF file in binary form")
    numbers, starts, lengths = _numbers_by_line(body)
    if len(starts) == 0 or lengths[0] < 2:
        raise ValueError("expected the counts of vertices and faces after the OFF header")
    vertex_count, face_count = _whole(numbers[starts[0]:starts[0] + 2], "the counts of vertices and faces")
    starts, lengths = starts[1:], lengths[1:]
    if len(starts) < vertex_count + face_count:
        raise ValueError(f"expected {vertex_count} vertex and {face_count} face lines, found {len(starts)}")
    if vertex_count and lengths[:vertex_count].min() < 3:
        raise ValueError("a vertex line has fewer than 3 coordinates")
    vertices = numbers[starts[:vertex_count, None] + np.arange(3)]
    faces = slice(vertex_count, vertex_count + face_count)
    return vertices, _fans(numbers, starts[faces], lengths[faces], vertex_count)


def _whole(values: np.ndarray, what: str) -> np.ndarray:
    """`values` as int64, or ValueError if one is not a whole number of at least 0."""
    if not np.all((values == np.floor(values)) & (values >= 0)):
        raise ValueError(f"{what} must be whole numbers of at least 0")
    return values.astype(np.int64)


def _fans(numbers: np.ndarray, starts: np.ndarray, lengths: np.ndarray, vertex_count: int) -> np.ndarray:
    """(N, 3) triangle fans of the face lines whose numbers begin at `starts` (the corner count first)."""
    corners = _whole(numbers[starts], "corner counts")
    if np.any(corners >= lengths):
        raise ValueError("a face line holds fewer corners than it says")
    fans = np.maximum(corners - 2, 0)  # faces of fewer than 3 corners (points, edges) make no triangle
    face = np.repeat(np.arange(len(starts)), fans)
    k = np.arange(len(face)) - np.repeat(np.cumsum(fans) - fans, fans)  # triangle (i1, i(k+2), i(k+3))
    first = starts[face] + 1
    triangles = _whole(np.stack([numbers[first], numbers[first + k + 1], numbers[first + k + 2]], axis=1),
                       "vertex indices")
    if np.any(triangles >= vertex_count):
        raise ValueError(f"a face names a vertex beyond the {vertex_count} vertices")
    return triangles


def _numbers_by_line(text: bytes) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Every number of `text` (float64, in order), and for each line that has any: the index of its first number
    and how many it has. ValueError for a token that is not a number."""
    try:
        numbers = np.array(text.split(), dtype=np.float64)
    except ValueError as error:
        raise ValueError(f"expected numbers: {error}") from None
    data = np.frombuffer(text, np.uint8)
    if len(numbers) == 0:
        return numbers, np.zeros(0, np.int64), np.zeros(0, np.int64)
    space = _WHITESPACE[data]
    token_starts = np.flatnonzero(np.concatenate(([True], space[:-1])) & ~space)
    line = np.searchsorted(np.flatnonzero(data == 10), token_starts)  # the line of each token
    per_line = np.bincount(line)
    lengths = per_line[per_line > 0]
    return numbers, np.cumsum(lengths) - lengths, lengths
