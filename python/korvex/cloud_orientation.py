"""Outward normals for point clouds that have none, or whose normals' signs cannot be trusted (most scans).

1. Normal lines (`normal_lines`): per point, of several planes fitted to its neighbourhood, the one its
   neighbours lie closest to, so that samples of another sheet close by do not tilt it.
2. Patches: a minimum spanning tree over neighbours that lie in each other's tangent planes, with nearly
   parallel lines, propagates the signs; neighbours across a thin part lie off each other's planes and are not
   joined, so each connected part of the tree is a patch of consistent signs. A second tree also joins
   neighbours that lie clearly behind each other's planes (the faces of a part thinner than the sampling), their
   normals turned away from each other.
3. Patches against each other: the winding number of a consistently oriented closed surface is 0 outside and 1
   inside. Each large patch's winding number alone (an engine per patch) is evaluated at probes on both sides of
   it, a few neighbour distances off, and through the cloud's box, and the patches' signs are chosen so that the
   winding number of them all lies closest to 0 or 1 and rises by 1 across the probed points; this also fixes
   the global sign (a cloud turned inward gives -1 inside).
4. The rest: points of small patches take the side where the winding number of the others is lower (or, where
   it does not tell, the sign their neighbours agree on), and a last pass turns the normals that point where the
   whole cloud's winding number is clearly higher. `side_values` is the one place that compares the field on
   both sides of a point.
5. Of both trees, before and after the last pass, the orientation whose winding number lies closest to 0 and 1
   at probes around the cloud is kept, turned whole if the volume it encloses is negative.
"""

from __future__ import annotations

import dataclasses
from typing import Optional

import numpy as np
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import breadth_first_order, connected_components, minimum_spanning_tree
from scipy.spatial import cKDTree

import korvex_module

from ._engine_output import engine_lines_hidden
from .point_areas import cloud_epsilon

NORMAL_NEIGHBOURS = 16  # neighbours whose spread gives a point's normal line
GRAPH_NEIGHBOURS = 10  # neighbours a point may be joined to in the spanning tree
# Neighbours joined along a sheet have lines within about 37 degrees of each other and lie within about 9 degrees
# of each other's tangent planes.
JOINED_LINE_COSINE = 0.8
JOINED_PLANE_SINE = 0.15
PATCHES_SOLVED = 400  # largest patches whose signs the winding number chooses
PROBED_POINTS = 32  # points of each such patch probed on both sides, at most
PROBED_IN_ALL = 1000  # points probed over all patches, at most (but 8 per patch)
PROBE_DISTANCES = (2.0, 6.0)  # probes' distances off the surface, in the point's neighbour distances
BOX_PROBES = 2000  # probes uniform in the cloud's padded box
NEIGHBOUR_VOTE_ROUNDS = 50
MIN_SOLVED_PATCH = 3  # points of the smallest patch whose sign the winding number chooses
DESCENTS = 1  # starts from which the search over many patches' signs descends
EXHAUSTIVE_PATCHES = 12  # patches up to which every choice of their signs is tried
SOLVED_SHARE = 0.002  # of the points: patches at least this large get their signs from the winding number
AGREEMENT_ROUNDS = 20
AGREEMENT_MARGIN = 2.0  # more disagreeing than agreeing joined neighbours that turn a sign
ORIENTATION_BETA = 1.5  # the far field's accuracy in the winding numbers that orient: signs need little
ACROSS_PLANE_SINE = 0.5  # neighbours at least this far (of their distance) behind each other's tangent planes
COST_PROBED_POINTS = 2000  # points probed on both sides to compare two orientations
REFINE_ROUNDS = 2
REFINE_MARGIN = 0.2  # a difference of the field across a point that turns it in the last rounds
SIDE_DISTANCE = 1.5  # of the neighbour spacing: where the field is probed on both sides of a point
FIELD_DECIDES = 0.2  # a difference of the field across a point that decides its sign
FIT_SIZES = (8, 12, 16)  # neighbourhoods whose least-spread directions are candidate normal lines
PLANE_INLIER_SHARE = 0.1  # of the median neighbour distance: farther from a candidate plane is an outlier


@dataclasses.dataclass(frozen=True)
class CloudOrientation:
    """Outward unit normals of a point cloud and how they were found.

    Attributes
    ----------
    normals : numpy.ndarray
        (N, 3) float64 unit normals, oriented outward.
    patches : int
        Patches of consistent signs that the spanning tree found.
    solved_patches : int
        Patches whose signs the winding number chose; the points of the others took their neighbours' sign.
    """

    normals: np.ndarray
    patches: int
    solved_patches: int


def orient_points(points: np.ndarray, lines: Optional[np.ndarray] = None, areas: Optional[np.ndarray] = None,
                  k: int = NORMAL_NEIGHBOURS, seed: int = 0) -> CloudOrientation:
    """Outward unit normals for a point cloud.

    Parameters
    ----------
    points : array_like
        (N, 3) positions of the samples of a surface, N at least 4.
    lines : array_like, optional
        (N, 3) normals of any sign (not zero); without them, normal lines are estimated from each point's `k`
        nearest neighbours.
    areas : array_like, optional
        (N,) areas the points stand for; estimated from the neighbours when omitted.
    k : int, optional
        Neighbours for the normal lines (default 16).
    seed : int, optional
        Seed of the random probes (the result is deterministic for a seed).

    Returns
    -------
    CloudOrientation
        ``normals`` (N, 3) oriented outward, and the patches found.
    """
    from ._arrays import float32_rows
    from .point_areas import estimate_point_areas

    points = float32_rows(points, "points").astype(np.float64)
    if len(points) < 4:
        raise ValueError(f"orienting a point cloud needs at least 4 points, got {len(points)}")
    tree = cKDTree(points)
    distances, neighbours = tree.query(points, k=min(max(k, GRAPH_NEIGHBOURS) + 1, len(points)))
    distances, neighbours = distances[:, 1:], neighbours[:, 1:]
    if lines is None:
        lines = normal_lines(points, neighbours[:, :k])
    else:
        lines = float32_rows(lines, "lines").astype(np.float64)
        lengths = np.linalg.norm(lines, axis=1, keepdims=True)
        if lines.shape != points.shape or not np.all(lengths > 0.0):
            raise ValueError(f"lines: expected {len(points)} normals of any sign, none zero")
        lines = lines / lengths
    if areas is None:
        areas = estimate_point_areas(points, normals=lines)
    spacing = np.sqrt(np.asarray(areas, dtype=np.float64))
    generator = np.random.default_rng(seed)
    results = [result for across in (False, True)
               for result in _oriented(points, lines, areas, spacing, neighbours[:, :GRAPH_NEIGHBOURS],
                                       distances[:, :GRAPH_NEIGHBOURS], across, generator)]
    costs = [_level_cost(points, result.normals, areas, spacing, generator) for result in results]
    best = results[int(np.argmin(costs))]
    if _enclosed_volume(points, best.normals, areas) < 0.0:
        np.negative(best.normals, out=best.normals)
    return best


def _enclosed_volume(points, normals, areas) -> float:
    """The volume the oriented cloud encloses by the divergence theorem (a third of the sum of p . n dA, about
    the centroid), negative when its normals point inward. It decides the global sign when the winding number
    cannot: a part thinner than the sampling turned wholly inward reads as 0 outside, as it should, and its
    inside, where it would read -1, lies between the samples."""
    centred = points - points.mean(axis=0)
    return float(np.einsum("nc,nc,n->", centred, normals, areas)) / 3.0


def _oriented(points, lines, areas, spacing, neighbours, distances, across,
              generator) -> tuple[CloudOrientation, CloudOrientation]:
    """Orientations from patches joined along the sheets (and, if `across`, also across thin parts): before and
    after the last refinement by the field, which helps where the field resolves the surface and can hurt
    across parts thinner than the sampling."""
    patch, signs = _propagated_patches(points, lines, neighbours, across)
    normals = lines * signs[:, None]
    patch_count = int(patch.max()) + 1
    solved = _largest_patches(patch, patch_count)
    patch_signs = _solve_patch_signs(points, normals, areas, spacing, patch, solved, generator)
    assigned = np.isin(patch, solved)
    flips = np.ones(len(points))
    flips[assigned] = patch_signs[np.searchsorted(solved, patch[assigned])]
    normals *= flips[:, None]
    assigned |= _turned_by_the_field(points, normals, areas, spacing, assigned)
    _vote_unassigned(points, normals, neighbours, distances, assigned, across)
    unrefined = CloudOrientation(normals.copy(), patch_count, len(solved))
    _refine_by_the_field(points, normals, areas, spacing)
    return unrefined, CloudOrientation(normals, patch_count, len(solved))


def _level_cost(points, normals, areas, spacing, generator) -> float:
    """How far the cloud's winding number lies from 0 and 1 at probes around it and through its box."""
    scaled = (normals * areas[:, None]).astype(np.float32)
    everything = np.zeros(len(points), np.int64)
    probes, _ = _probes(points, normals, spacing, everything, np.zeros(1, np.int64), generator,
                        probed=COST_PROBED_POINTS)
    values = _field(points, scaled)(probes).astype(np.float64)
    return float(_level_distance(values).sum())


def normal_lines(points: np.ndarray, neighbours: np.ndarray) -> np.ndarray:
    """(N, 3) unit vectors (of arbitrary sign) across the sheet each point lies on.

    `neighbours` (N, k) are each point's neighbours, nearest first. Candidates are the directions of least
    spread (PCA) of the point's nearest 8, 12 and k neighbours and the 8-neighbour directions of its neighbours;
    each point keeps the candidate whose plane through it its neighbours lie closest to, with distances capped
    at a tenth of the neighbours' median distance. So neighbours on another sheet close by (the far face of a
    thin plate, the other side of a sharp edge) count as outliers instead of tilting the fit."""
    own = np.stack([_least_spread(points, neighbours[:, :size]) for size in FIT_SIZES], axis=1)
    candidates = np.concatenate([own, own[neighbours, 0]], axis=1)  # (N, C, 3)
    offsets = points[neighbours] - points[:, None, :]  # (N, k, 3)
    cap = (PLANE_INLIER_SHARE * np.median(np.linalg.norm(offsets, axis=2), axis=1)) ** 2
    residuals = np.einsum("nkc,nmc->nmk", offsets, candidates) ** 2
    scores = np.minimum(residuals, cap[:, None, None]).sum(axis=2)
    return candidates[np.arange(len(points)), np.argmin(scores, axis=1)]


def _least_spread(points: np.ndarray, neighbours: np.ndarray) -> np.ndarray:
    """(N, 3) direction in which each point and its neighbours (N, k) spread least."""
    around = points[np.concatenate([np.arange(len(points))[:, None], neighbours], axis=1)]
    offsets = around - around.mean(axis=1, keepdims=True)
    return np.linalg.eigh(np.einsum("nki,nkj->nij", offsets, offsets))[1][:, :, 0]


def _propagated_patches(points: np.ndarray, lines: np.ndarray, neighbours: np.ndarray,
                        across: bool) -> tuple[np.ndarray, np.ndarray]:
    """Patch index (N,) and sign (N,) of each point's line, consistent along each patch's spanning tree.

    Neighbours in each other's tangent planes with nearly parallel lines are joined with the sign that makes
    their normals agree. With `across`, so are neighbours that lie clearly behind each other's tangent planes
    (the two faces of a part thinner than the sampling), with the signs that turn their normals away from each
    other, and the tree prefers them; that is right across thin parts and on convex bends, and wrong across
    narrow gaps, which is why the caller compares both trees by their winding numbers."""
    count = len(points)
    source = np.repeat(np.arange(count), neighbours.shape[1])
    target = neighbours.reshape(-1)
    offsets = points[target] - points[source]
    lengths = np.linalg.norm(offsets, axis=1)
    safe = np.where(lengths > 0.0, lengths, 1.0)
    cosine = np.einsum("ec,ec->e", lines[source], lines[target])
    ahead_source = np.einsum("ec,ec->e", offsets, lines[source])
    ahead_target = np.einsum("ec,ec->e", offsets, lines[target])
    off_plane = np.maximum(np.abs(ahead_source), np.abs(ahead_target)) / safe
    parallel = (np.abs(cosine) >= JOINED_LINE_COSINE) & (lengths > 0.0)
    along = parallel & (off_plane <= JOINED_PLANE_SINE)
    behind = parallel & (np.minimum(np.abs(ahead_source), np.abs(ahead_target)) >= ACROSS_PLANE_SINE * safe)
    behind &= across
    joined = along | behind
    weight = np.where(along, 1.0 - np.abs(cosine) + 0.1 * off_plane + 1.0, 1e-3 * (1.0 - np.abs(cosine))) + 1e-9
    # The relative sign of the edge's two lines: agreeing along a sheet, facing away from each other across.
    relation = np.where(along, np.sign(cosine), -np.sign(ahead_source * ahead_target))
    relation[relation == 0.0] = 1.0
    if across:
        joined &= _balanced(relation, source, target, joined, count)
    edge_relation = coo_matrix((relation[joined], (source[joined], target[joined])), shape=(count, count)).tocsr()
    graph = coo_matrix((weight[joined], (source[joined], target[joined])), shape=(count, count)).tocsr()
    graph = graph.maximum(graph.T)
    tree = minimum_spanning_tree(graph)
    tree = (tree + tree.T).tocsr()
    patch_count, patch = connected_components(tree, directed=False)
    parents = _forest_parents(tree, patch)
    children = np.flatnonzero(parents >= 0)
    relation = np.ones(count)
    forward = _entries(edge_relation, parents[children], children)
    backward = _entries(edge_relation, children, parents[children])
    relation[children] = np.where(forward != 0.0, forward, backward)
    signs = _signs_from_roots(parents, relation)
    if across:
        joins = edge_relation + edge_relation.T
        joins.data = np.sign(joins.data)
        _agree_with_neighbours(signs, joins)
    return patch, signs


def _balanced(relation, source, target, joined, count) -> np.ndarray:
    """(E,) bool: joins whose relation more triangles of joins through a common neighbour confirm (the product
    of a triangle's three relations is +1) than contradict."""
    signed = coo_matrix((relation[joined], (source[joined], target[joined])), shape=(count, count)).tocsr()
    signed = signed + signed.T
    signed.data = np.sign(signed.data)
    paths = (signed @ signed).tocsr()
    confirmed = _entries(paths, source, target) * relation
    return confirmed > 0.0


def _entries(matrix, rows: np.ndarray, columns: np.ndarray) -> np.ndarray:
    """The entries (n,) of a sparse (N, N) matrix at (rows, columns), 0 where none is stored."""
    stored = matrix.tocoo()
    stored.sum_duplicates()
    if stored.nnz == 0:
        return np.zeros(len(rows))
    keys = stored.row.astype(np.int64) * matrix.shape[1] + stored.col
    order = np.argsort(keys)
    keys, values = keys[order], stored.data[order]
    wanted = rows.astype(np.int64) * matrix.shape[1] + columns
    at = np.minimum(np.searchsorted(keys, wanted), len(keys) - 1)
    return np.where(keys[at] == wanted, values[at], 0.0)


def _agree_with_neighbours(signs: np.ndarray, relation) -> None:
    """Turn, in rounds, the signs (N,) that most of their joined neighbours disagree with (by the relations of
    the joins, (N, N) sparse, symmetric)."""
    for _ in range(AGREEMENT_ROUNDS):
        votes = relation @ signs
        wrong = votes * signs <= -AGREEMENT_MARGIN
        if not wrong.any():
            return
        signs[wrong] *= -1.0


def _forest_parents(tree, patch: np.ndarray) -> np.ndarray:
    """(N,) each point's parent in a breadth-first walk of its patch's tree from its first point, -1 at roots:
    one walk from an extra node joined to every root."""
    count = len(patch)
    roots = np.unique(patch, return_index=True)[1]
    extra = coo_matrix((np.ones(len(roots)), (np.full(len(roots), count), roots)), shape=(count + 1, count + 1))
    padded = tree.copy()
    padded.resize((count + 1, count + 1))
    _, predecessors = breadth_first_order((padded + extra).tocsr(), count, directed=False)
    parents = predecessors[:count].astype(np.int64)
    parents[parents == count] = -1
    return parents


def _signs_from_roots(parents: np.ndarray, relation: np.ndarray) -> np.ndarray:
    """(N,) the product of the relative signs (N,) along each point's path to its root, by pointer jumping."""
    signs = relation.copy()
    ancestor = parents.copy()
    while (ancestor >= 0).any():
        reaching = np.flatnonzero(ancestor >= 0)
        signs[reaching] *= signs[ancestor[reaching]]
        ancestor[reaching] = ancestor[ancestor[reaching]]
    return signs


def _largest_patches(patch: np.ndarray, patch_count: int) -> np.ndarray:
    """The sorted indices of the patches whose signs the winding number chooses: the largest, not too small."""
    sizes = np.bincount(patch, minlength=patch_count)
    minimum = max(MIN_SOLVED_PATCH, int(SOLVED_SHARE * len(patch)))
    order = np.argsort(-sizes, kind="stable")[:PATCHES_SOLVED]
    return np.sort(order[sizes[order] >= minimum])


def _solve_patch_signs(points, normals, areas, spacing, patch, solved, generator) -> np.ndarray:
    """Signs (len(solved),) of the patches `solved` that bring their joint winding number closest to 0 or 1 at
    probes around them."""
    if len(solved) == 0:
        return np.ones(0)
    probed = max(8, min(PROBED_POINTS, PROBED_IN_ALL // len(solved)))
    probes, owners = _probes(points, normals, spacing, patch, solved, generator, probed)
    scaled = (normals * areas[:, None]).astype(np.float32)
    field = np.empty((len(probes), len(solved)), np.float64)
    for column, index in enumerate(solved):  # one engine per patch
        members = np.flatnonzero(patch == index)
        field[:, column] = _field(points[members], scaled[members])(probes)
    return _closest_to_levels(field, owners)


def _probes(points, normals, spacing, patch, solved, generator, probed) -> tuple[np.ndarray, np.ndarray]:
    """float32 (M, 3) query points: on both sides of up to `probed` points of each solved patch, at
    PROBE_DISTANCES neighbour distances (P points: first all ahead at the first distance, then all behind, and so
    on), and uniform in the cloud's box padded by a tenth; and (P,) the position in `solved` of each probed
    point's patch."""
    picked, owners = [], []
    for column, index in enumerate(solved):
        members = np.flatnonzero(patch == index)
        picked.append(generator.choice(members, size=min(probed, len(members)), replace=False))
        owners.append(np.full(len(picked[-1]), column))
    chosen = np.concatenate(picked)
    offsets = [normals[chosen] * (side * factor * spacing[chosen])[:, None]
               for factor in PROBE_DISTANCES for side in (1.0, -1.0)]
    low, high = points.min(axis=0), points.max(axis=0)
    pad = 0.1 * (high - low).max()
    box = generator.uniform(low - pad, high + pad, size=(BOX_PROBES, 3))
    probes = np.ascontiguousarray(np.concatenate([points[chosen] + o for o in offsets] + [box]), np.float32)
    return probes, np.concatenate(owners)


def _level_distance(values: np.ndarray) -> np.ndarray:
    """How far winding numbers lie from the nearer of 0 and 1, at most 1."""
    return np.minimum(np.minimum(np.abs(values), np.abs(values - 1.0)), 1.0)


def _closest_to_levels(field: np.ndarray, owners: np.ndarray) -> np.ndarray:
    """Signs s (K,) of the patches whose joint winding number field @ s ((M, K): each patch's winding number at
    the probes) lies closest to the levels 0 and 1 at the probes and rises by 1 across each probed point (from
    its probe ahead to its probe behind; `owners` (P,) are the probed points' patches).

    The rise is what tells patches of random signs, whose winding numbers cancel to about 0 everywhere (close to
    a level), from a surface; the levels fix the global sign. Up to EXHAUSTIVE_PATCHES patches every choice of
    signs is tried; beyond, from the better DESCENTS of all +1, all -1 and the signs that best satisfy the rise
    alone (the least eigenvector of a K x K matrix) and their opposites, the patch whose flip helps most is
    flipped while one helps."""
    objective = _PatchObjective(field, owners)
    if field.shape[1] <= EXHAUSTIVE_PATCHES:
        patches = field.shape[1]
        choices = 1.0 - 2.0 * ((np.arange(2 ** patches)[:, None] >> np.arange(patches)[None, :]) & 1)
        blocks = np.array_split(choices, max(1, len(choices) // 256))
        costs = np.concatenate([objective.costs(block) for block in blocks])
        return choices[int(np.argmin(costs))]
    rise = objective.rise.copy()
    rise[np.arange(len(owners)), owners] -= 1.0
    relaxed = np.sign(np.linalg.eigh(rise.T @ rise)[1][:, 0])
    relaxed[relaxed == 0.0] = 1.0
    starts = np.stack([np.ones(field.shape[1]), -np.ones(field.shape[1]), relaxed, -relaxed])
    ends = [objective.descend(starts[index].copy()) for index in np.argsort(objective.costs(starts))[:DESCENTS]]
    return min(ends, key=lambda end: float(objective.costs(end[None, :])[0]))


class _PatchObjective:
    """The cost of choices of patch signs: the probes' distance to the levels 0 and 1 plus the squared miss of
    each probed point's rise."""

    def __init__(self, field: np.ndarray, owners: np.ndarray) -> None:
        count = len(owners)
        self.field, self.owners = field, owners
        self.rise = field[count:2 * count] - field[:count]  # (P, K): each patch's rise across each probed point

    def costs(self, choices: np.ndarray) -> np.ndarray:
        """(C,) costs of the sign choices (C, K)."""
        levels = _level_distance(self.field @ choices.T).sum(axis=0)
        misses = self.rise @ choices.T - choices[:, self.owners].T
        return levels + np.square(misses).sum(axis=0)

    def descend(self, signs: np.ndarray) -> np.ndarray:
        """From `signs` (K,), flip the patch whose flip lowers the cost most while one does."""
        patches = np.arange(self.field.shape[1])
        own = self.owners[:, None] == patches[None, :]  # (P, K)
        cost = float(self.costs(signs[None, :])[0])
        while True:
            values = (self.field @ signs)[:, None] - 2.0 * self.field * signs[None, :]
            rises = (self.rise @ signs)[:, None] - 2.0 * self.rise * signs[None, :]
            targets = signs[self.owners][:, None] * np.where(own, -1.0, 1.0)
            flipped = _level_distance(values).sum(axis=0) + np.square(rises - targets).sum(axis=0)
            column = int(np.argmin(flipped))
            if flipped[column] >= cost - 1e-9:
                return signs
            signs[column] = -signs[column]
            cost = float(flipped[column])


def _turned_by_the_field(points, normals, areas, spacing, assigned) -> np.ndarray:
    """Orient the points not `assigned` by the winding number of the assigned ones: a point's normal points to
    the side where it is lower. Turns `normals` in place; returns (N,) bool, the points so decided (those where
    the two sides differ by more than FIELD_DECIDES)."""
    open_points = np.flatnonzero(~assigned)
    decided = np.zeros(len(points), bool)
    if len(open_points) == 0 or not assigned.any():
        return decided
    scaled = (normals[assigned] * areas[assigned, None]).astype(np.float32)
    ahead, behind = side_values(_field(points[assigned], scaled), points[open_points], normals[open_points],
                                spacing[open_points])
    difference = behind - ahead
    normals[open_points[difference < 0.0]] *= -1.0
    decided[open_points[np.abs(difference) > FIELD_DECIDES]] = True
    return decided


def _refine_by_the_field(points, normals, areas, spacing) -> None:
    """Turn, in rounds, the normals that point to the side where the winding number of the whole cloud is
    clearly higher (by more than REFINE_MARGIN)."""
    for _ in range(REFINE_ROUNDS):
        scaled = (normals * areas[:, None]).astype(np.float32)
        ahead, behind = side_values(_field(points, scaled), points, normals, spacing)
        wrong = ahead - behind > REFINE_MARGIN
        if not wrong.any():
            return
        normals[wrong] *= -1.0


def _field(points: np.ndarray, scaled: np.ndarray):
    """The winding number of the cloud `points` with area-scaled normals `scaled`, as a function of float32
    (n, 3) queries: the approximation at ORIENTATION_BETA, smoothed by the package's epsilon for the cloud's
    spacing, so that the cloud's units do not matter."""
    with engine_lines_hidden():  # the engines' trace lines are not the caller's output
        engine = korvex_module.KorvexEngine(np.ascontiguousarray(points, np.float32),
                                            np.ascontiguousarray(scaled, np.float32))
    epsilon = cloud_epsilon(np.linalg.norm(scaled.astype(np.float64), axis=1))
    return lambda queries: np.from_dlpack(engine.compute(queries, beta=ORIENTATION_BETA, epsilon=epsilon))


def side_values(field, points, normals, spacing) -> tuple[np.ndarray, np.ndarray]:
    """Winding numbers (each (n,)) of `field` (see `_field`) just ahead of `points` (n, 3) along their `normals` and just
    behind, SIDE_DISTANCE times the points' `spacing` away. (Their difference is what the winding number's
    gradient along the normal measures.)"""
    offsets = normals * (SIDE_DISTANCE * spacing)[:, None]
    queries = np.ascontiguousarray(np.concatenate([points + offsets, points - offsets]), np.float32)
    values = field(queries).astype(np.float64)
    return values[:len(points)], values[len(points):]


def _vote_unassigned(points, normals, neighbours, distances, assigned, across) -> None:
    """Points not yet assigned take the sign their assigned neighbours' normals agree on (weighted by
    closeness), in rounds that spread from the assigned points. With `across`, a neighbour clearly behind a
    point's tangent plane, with its own plane facing it likewise, votes for the point's normal to face away
    from it."""
    assigned = assigned.copy()
    weights = 1.0 / np.maximum(distances, 1e-30)
    for _ in range(NEIGHBOUR_VOTE_ROUNDS):
        open_points = np.flatnonzero(~assigned)
        if len(open_points) == 0:
            return
        around = neighbours[open_points]
        agreement = np.einsum("nkc,nc->nk", normals[around], normals[open_points])
        if across:
            offsets = points[around] - points[open_points, None, :]
            reach = np.maximum(np.linalg.norm(offsets, axis=2), 1e-300)
            ahead = np.einsum("nkc,nc->nk", offsets, normals[open_points]) / reach
            behind = (np.abs(ahead) >= ACROSS_PLANE_SINE) & (
                np.abs(np.einsum("nkc,nkc->nk", offsets, normals[around])) >= ACROSS_PLANE_SINE * reach)
            agreement = np.where(behind, -np.sign(ahead), agreement)
        vote = (agreement * weights[open_points] * assigned[around]).sum(axis=1)
        decided = vote != 0.0
        normals[open_points[decided & (vote < 0.0)]] *= -1.0
        assigned[open_points[decided]] = True
