"""Areas that the points of a sampled surface stand for, estimated from each point's nearest neighbours."""

from __future__ import annotations

import math
from typing import Optional

import numpy as np
from scipy.spatial import cKDTree


def estimate_point_areas(points: np.ndarray, k: int = 16, normals: Optional[np.ndarray] = None) -> np.ndarray:
    """Estimate the surface area each point of a point cloud stands for.

    Around each point the sampling density is estimated from its `k` nearest neighbours (SciPy's cKDTree):
    the disc through the j-th neighbour holds about j samples, so the density is fitted as
    ``rho = sum_j j / sum_j (pi r_j^2)`` over j = 1..k, and the point's area is ``1 / rho``. The fit over all k
    discs (rather than the k-th alone) is unbiased for uniform random samples and within about 2 % on regular
    lattices (hexagonal or square), where the neighbours arrive in shells.

    With `normals`, a neighbour whose normal agrees with the point's (within about 35 degrees) is measured in
    the point's tangent plane, so that noise across the surface does not spread the samples over a volume
    and inflate the areas; other neighbours (across a sharp edge) are measured in space, where a disc folded
    over the edge still covers its full area. Points within about one neighbour distance of a boundary or a
    corner are underestimated (by up to a quarter at a corner).

    Parameters
    ----------
    points : numpy.ndarray
        (N, 3) point positions.
    k : int, optional
        Neighbours per point (default 16); more give smoother areas that blur detail.
    normals : numpy.ndarray, optional
        (N, 3) normals of the points (any length, not zero).

    Returns
    -------
    numpy.ndarray
        (N,) float64 areas, in the squared units of `points`.
    """
    points = np.asarray(points, dtype=np.float64)
    if k < 1:
        raise ValueError(f"k must be at least 1, got {k}")
    if len(points) < 2:
        raise ValueError(f"estimating point areas needs at least 2 points, got {len(points)}")
    k = min(k, len(points) - 1)
    squared = _neighbour_distances_squared(points, k, normals)
    counts = k * (k + 1) / 2.0
    areas = np.pi * squared.sum(axis=1) / counts
    if not np.all(areas > 0.0):
        duplicates = int(np.count_nonzero(areas <= 0.0))
        raise ValueError(f"{duplicates} points coincide with all of their {k} nearest neighbours: "
                         "no area can be estimated for them (remove duplicate points)")
    return areas


# Neighbours whose normals agree within this cosine lie on the same smooth sheet as the point.
SAME_SHEET_COSINE = 0.8
# Candidates searched per wanted neighbour: in-plane neighbours of noisy samples may lie farther in space.
CANDIDATE_FACTOR = 3


def _neighbour_distances_squared(points: np.ndarray, k: int, normals: Optional[np.ndarray]) -> np.ndarray:
    """(N, k) squared distances to each point's k nearest neighbours, in ascending order."""
    tree = cKDTree(points)
    if normals is None:
        distances, _ = tree.query(points, k=k + 1)  # column 0: the point itself
        return np.square(distances[:, 1:])
    candidates = min(CANDIDATE_FACTOR * k, len(points) - 1)
    _, neighbours = tree.query(points, k=candidates + 1)
    neighbours = neighbours[:, 1:]
    unit = np.asarray(normals, dtype=np.float64)
    unit = unit / np.linalg.norm(unit, axis=1, keepdims=True)
    offsets = points[neighbours] - points[:, None, :]
    squared = np.einsum("nkc,nkc->nk", offsets, offsets)
    across = np.einsum("nkc,nc->nk", offsets, unit)
    same_sheet = np.einsum("nkc,nc->nk", unit[neighbours], unit) > SAME_SHEET_COSINE
    squared = np.where(same_sheet, squared - np.square(across), squared)
    return np.sort(np.maximum(squared, 0.0), axis=1)[:, :k]


# Areas that float32 scaled normals hold at full precision, with room for the engine's own frame.
FLOAT32_AREAS = (2.0**-100, 2.0**100)


# A point cloud's default epsilon (the smoothing radius of its points' kernel) as a fraction of its sample
# spacing, the square root of the median area a point stands for. Measured on armadillo sampled with 100k
# points against the mesh's exact labels: 0.25 of the spacing labels 99.6 % of the near-surface queries right
# (1 % off the surface), the module's fixed 0.004 at unit size (1.0 of the spacing there) 98.9 %, 4 of it 92 %.
EPSILON_PER_SPACING = 0.25


def cloud_epsilon(point_areas: np.ndarray) -> float:
    """The default smoothing radius of a cloud whose points stand for `point_areas`, in the cloud's units."""
    return EPSILON_PER_SPACING * math.sqrt(float(np.median(point_areas)))


def area_scale(points: np.ndarray, areas: np.ndarray) -> float:
    """The factor by which a cloud's points are scaled for the engine: 1 when float32 holds every area (an
    area-scaled normal) at full precision, otherwise the power of two that brings the cloud's largest extent
    into [1, 2), so that areas of a cloud about 1e30 (or 1e-30) across do not overflow (or vanish) in float32.
    A power of two scales points and queries exactly (their squares, the areas, too)."""
    low, high = float(np.min(areas)), float(np.max(areas))
    if FLOAT32_AREAS[0] <= low and high <= FLOAT32_AREAS[1]:
        return 1.0
    extent = float(np.max(np.ptp(np.asarray(points, np.float64), axis=0)))
    if not extent > 0.0:
        return 1.0
    return math.ldexp(1.0, -math.frexp(extent)[1] + 1)
