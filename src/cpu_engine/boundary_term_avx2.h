#pragma once
// The boundary term of an exact query over eight boundary edges at a time (x86-64 with AVX2 and FMA), with the
// scalar form's bits: the same operations on every lane, the edges' shares added in their order.
#include <cstddef>
#include <vector>

#include "exact_predicates.h"

namespace korvex::cpu_engine {

/// Boundary edges component by component (grid coordinates as doubles, weights as doubles), padded to a
/// multiple of eight with copies of the last edge; `count` of them are real.
struct BoundaryEdgeLanes {
  std::vector<double> a[3];
  std::vector<double> b[3];
  std::vector<double> weight;
  const BoundaryEdge* edges = nullptr;
  std::size_t count = 0;

  BoundaryEdgeLanes(const BoundaryEdge* edges, std::size_t count);
};

/// Whether this processor runs the AVX2 form.
bool avx2_boundary_term_available();

/// Queries whose grid coordinates all lie within this bound take the AVX2 form: the boundary edge's
/// determinant is then a difference of two products below 2^52, exact in double.
inline constexpr std::int64_t kLaneQueryLimit = std::int64_t(1) << 26;

#if defined(__x86_64__)
/// The weighted sum of the fan half angles of every edge for the ray `direction` from q (grid coordinates
/// within ±kLaneQueryLimit): the bits of summing edge_half_angle over the edges in order. Edges whose
/// determinant is 0 (the ray grazes the edge or meets an endpoint) are passed to the scalar form.
double avx2_boundary_half_angles(BoundaryEdgeLanes const& lanes, int direction, GridPoint const& q);
#endif

}  // namespace korvex::cpu_engine
