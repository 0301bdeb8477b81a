"""Generalized winding numbers in float64 NumPy, the yardstick for the engine's results.

Triangles contribute their signed solid angle over 4 pi (Van Oosterom and Strackee 1983), oriented points a
dipole smoothed within 2 epsilon: (p - q) . n / (4 pi r^3), times S(r / epsilon) = erf(x) - 2/sqrt(pi) x e^(-x^2)
when r < 2 epsilon.
"""

import math

import numpy as np

_BATCH_ELEMENTS = 1 << 21  # query-primitive pairs evaluated at once


def _batches(query_count, primitive_count):
    step = max(1, _BATCH_ELEMENTS // max(1, primitive_count))
    for start in range(0, query_count, step):
        yield slice(start, min(query_count, start + step))


def triangle_solid_angles(triangles, queries):
    """triangles (N, 3, 3), queries (Q, 3) -> (Q, N) float64: each triangle's term at each query."""
    triangles = np.asarray(triangles, np.float64).reshape(-1, 3, 3)
    queries = np.asarray(queries, np.float64).reshape(-1, 3)
    a, b, c = (triangles[None, :, k, :] - queries[:, None, :] for k in range(3))
    la, lb, lc = (np.linalg.norm(v, axis=2) for v in (a, b, c))
    det = np.einsum("qtk,qtk->qt", a, np.cross(b, c))
    dot = lambda u, v: np.einsum("qtk,qtk->qt", u, v)
    denom = la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la
    return np.arctan2(det, denom) / (2.0 * math.pi)


def triangle_winding_numbers(triangles, queries):
    """triangles (N, 3, 3), queries (Q, 3) -> (Q,) float64."""
    triangles = np.asarray(triangles, np.float64).reshape(-1, 3, 3)
    queries = np.asarray(queries, np.float64).reshape(-1, 3)
    result = np.zeros(len(queries))
    for rows in _batches(len(queries), len(triangles)):
        result[rows] = triangle_solid_angles(triangles, queries[rows]).sum(axis=1)
    return result


def _smoothing(x):
    erf = np.vectorize(math.erf, otypes=[np.float64])(x)
    return erf - 2.0 / math.sqrt(math.pi) * x * np.exp(-x * x)


def point_winding_numbers(points, normals, queries, epsilon=0.004):
    """Oriented points (N, 3) with scaled normals (N, 3) at queries (Q, 3) -> (Q,) float64."""
    points = np.asarray(points, np.float64).reshape(-1, 3)
    normals = np.asarray(normals, np.float64).reshape(-1, 3)
    queries = np.asarray(queries, np.float64).reshape(-1, 3)
    result = np.zeros(len(queries))
    for rows in _batches(len(queries), len(points)):
        d = points[None, :, :] - queries[rows, None, :]
        r2 = np.einsum("qtk,qtk->qt", d, d)
        r = np.sqrt(r2)
        with np.errstate(divide="ignore", invalid="ignore"):
            factor = 1.0 / (r2 * r)
            if epsilon > 0:
                near = r < 2.0 * epsilon
                factor[near] *= _smoothing(r[near] / epsilon)
        factor[r2 < 1e-18] = 0.0
        result[rows] = (factor * np.einsum("qtk,tk->qt", d, normals)).sum(axis=1) / (4.0 * math.pi)
    return result


def central_differences(function, points, step=1e-5):
    """The gradient (P, 3) of function (float64 (P, 3) -> (P,)) at points by central differences in float64."""
    points = np.asarray(points, np.float64).reshape(-1, 3)
    gradient = np.zeros_like(points)
    for k in range(3):
        offset = np.zeros(3)
        offset[k] = step
        gradient[:, k] = (function(points + offset) - function(points - offset)) / (2.0 * step)
    return gradient
