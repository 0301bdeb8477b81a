"""Orientation of triangle surfaces as files have it: closed pieces turned inside out, faces flipped at random,
soups of unwelded triangles.

A winding number is only an inside/outside answer when the faces agree in their orientation and face outward.
`orient` finds out how a surface is oriented and, unless asked to keep it, turns faces so that it is:

1. Corners with equal coordinates are welded, so that soups and STL files get their topology.
2. Faces are joined into pieces across manifold edges (edges of exactly two faces); within a piece the faces are
   made to agree (an edge used twice in the same direction marks a disagreement), keeping the orientation of the
   larger part of the piece's area. A piece where no agreement exists (a Moebius strip) is kept as it is.
3. A closed piece (no boundary or non-manifold edge) faces outward when its signed volume is positive. Closed
   pieces nested in another keep their orientation relative to the outermost piece around them, so that
   cavities stay cavities (a shell whose inner wall faces inward) and a wholly inverted shell is turned whole.
4. Open and non-manifold pieces get the orientation that brings the winding number closest to 0 and 1 at
   probe points on both sides of their largest faces, evaluated with the engine.
"""

from __future__ import annotations

import dataclasses
import itertools

import numpy as np

FIELD_ORIENTED_PIECES = 10  # open pieces (the largest) whose orientation is chosen from the winding number
PROBED_FACES = 4  # faces of each such piece probed on both sides
NESTING_PIECES = 2000  # closed pieces beyond which nesting is not examined (each piece by its own volume)


@dataclasses.dataclass(frozen=True)
class OrientationReport:
    """How a triangle surface was oriented, and what was turned.

    Attributes
    ----------
    pieces : int
        Pieces of the surface: faces joined across manifold edges (edges shared by exactly two faces).
    closed_pieces : int
        Pieces without boundary or non-manifold edges.
    inverted_pieces : int
        Closed pieces that were inside out (winding number -1 inside) and were turned outward, or would have
        been with ``kept``.
    inconsistent_edges : int
        Manifold edges whose two faces disagree (the edge is used twice in the same direction).
    non_orientable_pieces : int
        Pieces whose faces cannot agree (a Moebius strip, say); they are kept as they are.
    inward_open_pieces : int
        Open or non-manifold pieces that face inward by the winding number (it comes closer to 0 and 1 with
        them turned) and were turned, or would have been with ``kept``.
    boundary_edges, non_manifold_edges : int
        Edges of one face, and edges of more than two faces, after welding.
    turned_faces : int
        Faces whose orientation was reversed (with ``kept``: would have been).
    area : float
        Total area of the faces.
    kept : bool
        The surface was kept as given (only examined).
    """

    pieces: int = 0
    closed_pieces: int = 0
    inverted_pieces: int = 0
    inconsistent_edges: int = 0
    non_orientable_pieces: int = 0
    inward_open_pieces: int = 0
    boundary_edges: int = 0
    non_manifold_edges: int = 0
    turned_faces: int = 0
    area: float = 0.0
    kept: bool = False

    @property
    def watertight(self) -> bool:
        return self.boundary_edges == 0 and self.non_manifold_edges == 0

    @property
    def consistent(self) -> bool:
        """Whether the surface as given was consistently oriented with every closed piece outward."""
        return not (self.inverted_pieces or self.inward_open_pieces or self.inconsistent_edges
                    or self.non_orientable_pieces)

    def describe(self) -> str:
        """One line for people: how the surface was oriented and what was done about it."""
        faults = []
        if self.inverted_pieces:
            faults.append(f"{self.inverted_pieces} of {self.closed_pieces} closed pieces inverted")
        if self.inward_open_pieces:
            faults.append(f"{self.inward_open_pieces} open pieces facing inward")
        if self.inconsistent_edges:
            faults.append(f"{self.inconsistent_edges} edges used twice in one direction")
        if self.non_orientable_pieces:
            faults.append(f"{self.non_orientable_pieces} non-orientable pieces")
        if not faults:
            return "consistent, facing outward"
        action = (f"kept as given ({self.turned_faces} faces to turn)" if self.kept
                  else f"repaired: {self.turned_faces} faces turned")
        return "not consistent (" + "; ".join(faults) + "): " + action

    def as_dict(self) -> dict:
        return {**dataclasses.asdict(self), "consistent": self.consistent, "description": self.describe()}


def welded_vertex_ids(vertices: np.ndarray) -> np.ndarray:
    """(M,) ids of (M, 3) float32 vertices, equal exactly where the coordinates are equal (-0 as +0)."""
    bits = (np.ascontiguousarray(vertices, np.float32) + np.float32(0.0)).view(np.uint32).astype(np.int64)
    ordered = np.where(bits >> 31, 0xFFFFFFFF - bits, bits | 0x80000000)  # integers in the floats' order
    x, y, z = (_dense_ranks(ordered[:, axis]) for axis in range(3))
    width = max(1, (len(vertices) - 1).bit_length())
    return _dense_ranks((_dense_ranks((x << width) | y) << width) | z)


def _dense_ranks(keys: np.ndarray) -> np.ndarray:
    """Rank of each of the non-negative int64 `keys` among their distinct values."""
    order, sorted_keys = _sorted_order(keys)
    new = np.empty(len(keys), bool)
    new[:1] = True
    np.not_equal(sorted_keys[1:], sorted_keys[:-1], out=new[1:])
    ranks = np.empty(len(keys), np.int64)
    ranks[order] = np.cumsum(new) - 1
    return ranks


def _sorted_order(keys: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The order that sorts non-negative int64 `keys` (ties in index order), and the sorted keys: one plain
    sort of keys and indices packed into one integer where they fit (several times faster than argsort)."""
    index_bits = max(1, (len(keys) - 1).bit_length())
    if int(keys.max(initial=0)).bit_length() + index_bits <= 63:
        packed = np.sort((keys << index_bits) | np.arange(len(keys), dtype=np.int64))
        return packed & ((1 << index_bits) - 1), packed >> index_bits
    order = np.argsort(keys, kind="stable")
    return order, keys[order]


@dataclasses.dataclass
class _Edges:
    """Half-edges 3f + j (corner j to j + 1 of face f) of welded faces, grouped by undirected edge."""

    first: np.ndarray  # faces of the manifold edges' first use
    second: np.ndarray  # and of their second use
    agree: np.ndarray  # whether the two uses run in opposite directions
    face_open: np.ndarray  # (N,) whether a face has a boundary or non-manifold edge
    boundary: int
    non_manifold: int


def _edges(faces: np.ndarray, vertex_count: int) -> _Edges:
    tails = faces.ravel()
    heads = np.roll(faces, -1, axis=1).ravel()
    forward = tails < heads
    key = np.minimum(tails, heads) * np.int64(vertex_count) + np.maximum(tails, heads)
    order, sorted_key = _sorted_order(key)
    starts = np.flatnonzero(np.concatenate(([True], sorted_key[1:] != sorted_key[:-1])))
    counts = np.diff(starts, append=len(sorted_key))
    pairs = starts[counts == 2]
    first, second = order[pairs], order[pairs + 1]
    face_open = np.zeros(len(faces), bool)
    if len(pairs) < len(counts):  # some edges have one face or more than two
        face_open[order[np.repeat(counts != 2, counts)] // 3] = True
    return _Edges(first // 3, second // 3, forward[first] != forward[second], face_open,
                  int(np.count_nonzero(counts == 1)), int(np.count_nonzero(counts > 2)))


def _components(count: int, first: np.ndarray, second: np.ndarray) -> np.ndarray:
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    graph = coo_matrix((np.ones(len(first), np.int8), (first, second)), shape=(count, count)).tocsr()
    return connected_components(graph, directed=True, connection="weak")[1]


def _agreeing_pieces(face_count: int, edges: _Edges, areas: np.ndarray):
    """(piece of each face, whether each face is turned to agree with its piece, whether each piece is
    orientable)."""
    parts = _components(face_count, edges.first[edges.agree], edges.second[edges.agree])
    part_count = int(parts.max()) + 1 if face_count else 0
    disagree = ~edges.agree
    if not disagree.any():
        return parts, np.zeros(face_count, bool), np.ones(part_count, bool)
    # Parts whose faces agree, joined across disagreeing edges on the double cover: part p as given is node p,
    # turned it is node p + part_count; a disagreeing edge joins each side of one part to the other of the next.
    a, b = parts[edges.first[disagree]], parts[edges.second[disagree]]
    cover = _components(2 * part_count, np.concatenate([a, a + part_count]), np.concatenate([b + part_count, b]))
    as_given, reversed_ = cover[:part_count], cover[part_count:]
    orientable = as_given != reversed_
    part_turned = orientable & (as_given > reversed_)
    pieces = np.unique(np.minimum(as_given, reversed_), return_inverse=True)[1].ravel()
    turned = part_turned[parts]
    piece_of_face = pieces[parts]
    # Keep the orientation of the larger part of each piece's area.
    turned_area = np.bincount(piece_of_face, weights=areas * turned, minlength=pieces.max() + 1)
    total_area = np.bincount(piece_of_face, weights=areas, minlength=pieces.max() + 1)
    turned ^= (turned_area > 0.5 * total_area)[piece_of_face]
    piece_orientable = np.zeros(int(pieces.max()) + 1, bool)
    piece_orientable[pieces] = orientable
    return piece_of_face, turned, piece_orientable


def orient(vertices: np.ndarray, faces: np.ndarray, keep: bool = False) -> tuple[np.ndarray, OrientationReport]:
    """Faces (N, 3) oriented as the module's description says, and the report.

    Parameters
    ----------
    vertices : numpy.ndarray
        (M, 3) float32 finite vertices.
    faces : numpy.ndarray
        (N, 3) integer indices into `vertices`.
    keep : bool
        Only examine: return `faces` unchanged, with the report of what would be turned.
    """
    faces = np.asarray(faces)
    vertices = np.asarray(vertices)
    ids = welded_vertex_ids(vertices).take(faces)
    proper = (ids[:, 0] != ids[:, 1]) & (ids[:, 1] != ids[:, 2]) & (ids[:, 2] != ids[:, 0])
    kept_rows = np.flatnonzero(proper)  # faces with three distinct corners; the others have no area
    if len(kept_rows) == 0:
        return faces, OrientationReport(kept=keep)
    welded, kept_faces = (ids, faces) if len(kept_rows) == len(faces) else (ids[kept_rows], faces[kept_rows])
    # Corners (N, 3, 3) about the centre of the vertices' box; the faces' terms in float, their sums in double.
    centred = vertices - 0.5 * (vertices.min(axis=0) + vertices.max(axis=0))
    corners = centred.take(kept_faces.ravel(), axis=0).reshape(-1, 3, 3)  # take: faster than fancy indexing
    first, second = corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0]
    cross = np.empty_like(first)
    cross[:, 0] = first[:, 1] * second[:, 2] - first[:, 2] * second[:, 1]
    cross[:, 1] = first[:, 2] * second[:, 0] - first[:, 0] * second[:, 2]
    cross[:, 2] = first[:, 0] * second[:, 1] - first[:, 1] * second[:, 0]
    areas = 0.5 * np.sqrt(np.einsum("ij,ij->i", cross, cross, dtype=np.float64))
    edges = _edges(welded, int(ids.max()) + 1)
    piece, turned, orientable = _agreeing_pieces(len(welded), edges, areas)
    piece_count = len(orientable)
    open_piece = np.bincount(piece, weights=edges.face_open, minlength=piece_count) > 0
    closed = orientable & ~open_piece
    sign = np.where(turned, -1.0, 1.0)
    volumes = np.bincount(piece, weights=sign * np.einsum("ij,ij->i", corners[:, 0], cross) / 6.0,
                          minlength=piece_count)
    piece_turned = _outward_closed(closed, volumes, piece, corners)
    inverted = int(np.count_nonzero(piece_turned))
    field = ~closed
    field_turned = np.zeros(piece_count, bool)
    if field.any():
        field_turned = _field_orientation(field, piece, turned ^ piece_turned[piece], corners, cross, areas)
    piece_turned |= field_turned
    turned ^= piece_turned[piece]
    report = OrientationReport(
        pieces=piece_count, closed_pieces=int(np.count_nonzero(closed)), inverted_pieces=inverted,
        inconsistent_edges=int(np.count_nonzero(~edges.agree)),
        non_orientable_pieces=int(np.count_nonzero(~orientable)),
        inward_open_pieces=int(np.count_nonzero(field_turned)),
        boundary_edges=edges.boundary, non_manifold_edges=edges.non_manifold,
        turned_faces=int(np.count_nonzero(turned)), area=float(areas.sum()), kept=keep)
    if keep or not turned.any():
        return faces, report
    oriented = faces.copy()
    rows = kept_rows[turned]
    oriented[rows, 1], oriented[rows, 2] = faces[rows, 2], faces[rows, 1]
    return oriented, report


@dataclasses.dataclass
class _PieceLayout:
    """Faces grouped by piece: piece p's faces are order[starts[p]:ends[p]]."""

    order: np.ndarray
    starts: np.ndarray
    ends: np.ndarray
    bounds: np.ndarray  # (pieces, 2, 3) lowest and highest corner of each piece
    probes: np.ndarray  # (pieces, 6, 3) centroids of each piece's faces farthest along -x, -y, -z, +x, +y, +z

    def faces(self, p: int) -> np.ndarray:
        return self.order[self.starts[p]:self.ends[p]]


def _piece_layout(piece: np.ndarray, corners: np.ndarray, count: int) -> _PieceLayout:
    order = np.argsort(piece, kind="stable")
    grouped = piece[order]
    starts = np.searchsorted(grouped, np.arange(count))
    ends = np.searchsorted(grouped, np.arange(count), side="right")
    sorted_corners = corners[order]
    bounds = np.stack([np.minimum.reduceat(sorted_corners.min(axis=1), starts),
                       np.maximum.reduceat(sorted_corners.max(axis=1), starts)], axis=1)
    centroids = sorted_corners.mean(axis=1)
    probes = np.empty((count, 6, 3))
    for k, values in enumerate(np.concatenate([centroids, -centroids], axis=1).T):
        lowest = np.minimum.reduceat(values, starts)
        matches = np.flatnonzero(values == lowest[grouped])
        _, first = np.unique(grouped[matches], return_index=True)  # every piece has a match
        probes[:, k] = centroids[matches[first]]
    return _PieceLayout(order, starts, ends, bounds, probes)


def _outward_closed(closed: np.ndarray, volumes: np.ndarray, piece: np.ndarray,
                    corners: np.ndarray) -> np.ndarray:
    """(pieces,) whether each piece is turned so that closed pieces face outward: by its own volume, or inside
    other closed pieces by the volume of the outermost one around it."""
    turned = closed & (volumes < 0.0)
    closed_ids = np.flatnonzero(closed)
    if len(closed_ids) < 2 or len(closed_ids) > NESTING_PIECES or not turned.any():
        return turned
    layout = _piece_layout(piece, corners, len(closed))
    low, high = layout.bounds[closed_ids, 0], layout.bounds[closed_ids, 1]
    # within[i, j]: piece i's box lies in piece j's box, so that i may be nested in j.
    within = (low[:, None] >= low[None]).all(axis=2) & (high[:, None] <= high[None]).all(axis=2)
    np.fill_diagonal(within, False)
    if not within.any():
        return turned
    # nested[i, j]: piece j's winding number is nonzero at every probe of piece i.
    nested = np.zeros_like(within)
    for j in np.flatnonzero(within.any(axis=0)):
        inner = np.flatnonzero(within[:, j])
        probes = layout.probes[closed_ids[inner]].reshape(-1, 3)
        values = _winding_numbers(corners[layout.faces(closed_ids[j])], probes)
        nested[inner, j] = (np.abs(values.reshape(len(inner), -1)) > 0.5).all(axis=1)
    depth = nested.sum(axis=1)
    for i in np.flatnonzero(depth):
        outer = np.flatnonzero(nested[i])
        root = outer[np.argmin(depth[outer])]
        turned[closed_ids[i]] = volumes[closed_ids[root]] < 0.0
    return turned


def _winding_numbers(triangles: np.ndarray, queries: np.ndarray) -> np.ndarray:
    """Winding numbers of a (T, 3, 3) float64 soup at (Q, 3) queries, from the engine."""
    import korvex_module

    from ._engine_output import engine_lines_hidden

    with engine_lines_hidden():
        engine = korvex_module.KorvexEngine(np.ascontiguousarray(triangles, np.float32))
    return np.asarray(np.from_dlpack(engine.compute(np.ascontiguousarray(queries, np.float32))), np.float64)


def _field_orientation(field: np.ndarray, piece: np.ndarray, turned: np.ndarray, corners: np.ndarray,
                       cross: np.ndarray, areas: np.ndarray) -> np.ndarray:
    """(pieces,) whether to turn each of the largest open pieces, so that the winding number at probes on both
    sides of their largest faces comes closest to 0 or 1 (as given where turning does no better)."""
    piece_area = np.bincount(piece, weights=areas, minlength=len(field))
    candidates = np.flatnonzero(field)
    candidates = candidates[np.argsort(-piece_area[candidates], kind="stable")][:FIELD_ORIENTED_PIECES]
    sign = np.where(turned, -1.0, 1.0)
    oriented = corners.copy()
    oriented[turned, 1], oriented[turned, 2] = corners[turned, 2], corners[turned, 1]
    probes = []
    for p in candidates:
        members = np.flatnonzero(piece == p)
        largest = members[np.argsort(-areas[members], kind="stable")[:PROBED_FACES]]
        normals = sign[largest, None] * cross[largest] / np.maximum(2.0 * areas[largest], 1e-300)[:, None]
        offset = (0.05 * np.sqrt(areas[largest]))[:, None] * normals
        centroids = corners[largest].mean(axis=1)
        probes.append(np.concatenate([centroids + offset, centroids - offset]))
    probes = np.concatenate(probes)
    in_candidates = np.isin(piece, candidates)
    rest = _winding_numbers(oriented[~in_candidates], probes) if (~in_candidates).any() else 0.0
    contributions = np.stack([_winding_numbers(oriented[piece == p], probes) for p in candidates])
    # Every choice of signs at once; ties go to the fewest turned pieces (the first choice is none turned).
    signs = np.array(list(itertools.product((1.0, -1.0), repeat=len(candidates))))
    values = rest + signs @ contributions
    cost = np.minimum(np.abs(values), np.abs(values - 1.0)).sum(axis=1) + 1e-9 * (signs < 0).sum(axis=1)
    turned_pieces = np.zeros(len(field), bool)
    turned_pieces[candidates[signs[np.argmin(cost)] < 0]] = True
    return turned_pieces
