"""How far the tree's approximate winding numbers may lie from the exact ones, as a function of beta.

The figures come from bench/measure_approximation_error.py: the largest |approximate - exact| over uniform
queries in the padded bounding box and queries scattered close to the surface of the real test meshes
(elephant, fandisk, bunny00, camel) and a 21k-point sphere cloud; the larger of two runs (different queries,
point areas estimated with and without normals) at each beta:

====  =======  =======  =======  =======  =======
beta  1.5      2.0      2.3      3.0      4.0
====  =======  =======  =======  =======  =======
max   2.6e-2   6.6e-3   3.2e-3   9.1e-4   4.2e-4
====  =======  =======  =======  =======  =======

The margin used to refine occupancy is four times these figures, interpolated log-linearly between the
measured betas. Below beta 1.5 the approximation can be off by more than the whole 0..1 range (1.5 at beta 1),
so every query is evaluated exactly; above beta 4 the margin of beta 4 is kept (float32 rounding of the exact
sum is of the same order).
"""

from __future__ import annotations

import math

import numpy as np

SAFETY_FACTOR = 4.0
MEASURED_BETAS = np.array([1.5, 2.0, 2.3, 3.0, 4.0])
MEASURED_MAX_ERRORS = np.array([2.6e-2, 6.6e-3, 3.2e-3, 9.1e-4, 4.2e-4])

# The module's defaults for beta < 0.
DEFAULT_BETA_TRIANGLES = 2.3
DEFAULT_BETA_POINTS = 2.0


def refinement_margin(beta: float) -> float:
    """The distance from the threshold within which an approximate winding number is evaluated again exactly
    (infinite where the approximation is too coarse to trust at all)."""
    if not math.isfinite(beta) or beta < MEASURED_BETAS[0]:
        return math.inf
    log_error = np.interp(beta, MEASURED_BETAS, np.log(MEASURED_MAX_ERRORS))
    return SAFETY_FACTOR * float(np.exp(log_error))
