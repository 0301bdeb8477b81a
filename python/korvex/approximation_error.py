"""How far the tree's approximate winding numbers may lie from the exact ones, as a function of beta: the margin
within which occupancy evaluates an approximate value again exactly.

The figures come from bench/measure_approximation_error.py, in two parts.

The far field (the expansions of far nodes): the largest |compute(beta) - brute_force| over uniform queries in
the padded bounding box, queries scattered 1 % off the surface and queries 1e-2 to 1e-5 of the extent off the
faces, on the real test meshes closed and with holes, a needle and a wire, and a 21k-point sphere cloud; the
larger of two runs at each beta, measured on the device kernels' terms (the CUDA build's). The CPU build's own
approximation measures smaller at every beta on the same surfaces (1.1e-2, 3.4e-3, 2.0e-3, 4.3e-4, 1.2e-4), so
one table bounds both builds:

====  =======  =======  =======  =======  =======
beta  1.5      2.0      2.3      3.0      4.0
====  =======  =======  =======  =======  =======
max   2.6e-2   6.6e-3   3.2e-3   9.1e-4   4.9e-4
====  =======  =======  =======  =======  =======

The triangles' own terms, which the approximation sums exactly for near clusters: the largest
|brute_force - exact| on the same triangle surfaces and queries is 1.9e-6, the float32 rounding of the sums
(a triangle contributes 0 only where the query lies on it exactly, and its solid angle is accurate elsewhere,
so the needle, a box 1 x 3e-4 x 3e-4, and a wire of radius 1e-3 measure the same). TRIANGLE_TERM_ERROR is four
times that.

The margin is four times the far field's figure, interpolated log-linearly between the measured betas, plus
the triangles' term error for triangle surfaces. A margin of 1 or more settles no query (it spans an outside 0
and an inside 1), so occupancy then evaluates every query exactly: below beta 1.5, where the approximation can
be off by more than the whole 0..1 range (1.5 at beta 1). Above beta 4 the margin of beta 4 is kept (float32
rounding of the exact sum is of the same order). Measure both parts again when the per-triangle term or the
expansions change.
"""

from __future__ import annotations

import math

import numpy as np

SAFETY_FACTOR = 4.0
MEASURED_BETAS = np.array([1.5, 2.0, 2.3, 3.0, 4.0])
MEASURED_MAX_ERRORS = np.array([2.6e-2, 6.6e-3, 3.2e-3, 9.1e-4, 4.9e-4])
TRIANGLE_TERM_ERROR = 8e-6

# The module's defaults for beta < 0.
DEFAULT_BETA_TRIANGLES = 2.3
DEFAULT_BETA_POINTS = 2.0


def refinement_margin(beta: float, kind: str = "mesh") -> float:
    """The distance from the threshold within which an approximate winding number of a surface of `kind`
    (``"mesh"``, ``"soup"`` or ``"points"``) is evaluated again exactly (infinite where the approximation is
    too coarse to trust at all)."""
    if not math.isfinite(beta) or beta < MEASURED_BETAS[0]:
        return math.inf
    log_error = np.interp(beta, MEASURED_BETAS, np.log(MEASURED_MAX_ERRORS))
    far_field = SAFETY_FACTOR * float(np.exp(log_error))
    return far_field if kind == "points" else far_field + TRIANGLE_TERM_ERROR
