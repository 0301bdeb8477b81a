"""Which of the engine's methods answers a call on a triangle surface: the one that costs less, from a measured
cost model.

Both methods meet the package's accuracy (the approximation at its default beta, the exact method always), so
the choice is by cost alone. What a query costs, in nanoseconds of the whole machine (all threads; only the
ratios matter), with N triangles and B boundary edges:

- the approximation (``KorvexEngine.compute``, default beta): about APPROX_NS, whatever N (it depends on the
  shape more than on the size: 180-270 ns over the test meshes of 13k to 75k triangles);
- the exact method (``KorvexEngine.exact``): EXACT_NS plus EXACT_NS_PER_BOUNDARY_EDGE for each boundary edge
  (one ray cast plus the boundary term, whose edges near the query are summed one by one; on a closed surface
  most queries cost less still);
- and, once per engine, the exact method's preparation (welding, boundary edges, a closed surface's empty
  cells): EXACT_PREPARATION_NS plus EXACT_PREPARATION_NS_PER_TRIANGLE for each triangle (about 13 ms at 13k
  triangles, 19 ms at 75k). Counting the boundary edges prepares them, so a call too small to repay the
  preparation takes the approximation without counting (also once the method is prepared: the same call gets
  the same method whatever came before it).

The constants come from ``python3 bench/measure_method_costs.py`` (which prints these lines): real meshes closed,
opened by removing random faces (12 to 9 500 boundary edges) and as soups (welded or not), 60 000 queries each, half
uniform in the padded box and half near the surface, 15 threads of a shared machine at a load of about 4 (on a
machine loaded far beyond its cores every figure grows, the preparation most: its OpenMP steps wait for cores).
Measure them again when either method's speed changes.
"""

from __future__ import annotations

APPROX_NS = 225.0
EXACT_NS = 13.0
EXACT_NS_PER_BOUNDARY_EDGE = 1.075
EXACT_PREPARATION_NS = 1.2e7
EXACT_PREPARATION_NS_PER_TRIANGLE = 89.0


def exact_query_ns(triangles: int, boundary_edges: int) -> float:
    """What one exact query costs on a surface of `triangles` triangles and `boundary_edges` boundary edges."""
    return EXACT_NS + EXACT_NS_PER_BOUNDARY_EDGE * boundary_edges


def preparation_repaid(triangles: int, queries: int) -> bool:
    """Whether `queries` approximate queries would cost more than preparing the exact method: only then is it
    worth counting the boundary edges to decide."""
    return queries * APPROX_NS > EXACT_PREPARATION_NS + EXACT_PREPARATION_NS_PER_TRIANGLE * triangles


def exact_is_cheaper(triangles: int, boundary_edges: int) -> bool:
    """Whether, once prepared, the exact method answers a query for less than the approximation."""
    return exact_query_ns(triangles, boundary_edges) < APPROX_NS
