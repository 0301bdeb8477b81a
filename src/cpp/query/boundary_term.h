#pragma once
// The boundary term of an exact query through the boundary tree (boundary_tree.h), one query alone (a lane of
// the kernel, a query of the native engine): depth first in the tree's order, without a stack; a node that the
// ray passes clear of and whose far field's remainder bound fits the error left to it contributes its far
// field and ports, a
// near leaf one fan per edge at the real coordinates with the grid's branch (consistent_fan_half_angle). The
// error allowed is kBoundaryTermTolerance shared out by edges: each node may use its edges' share plus what
// the nodes before it in the walk left unused, so the far fields' errors sum to at most the tolerance.
#include <cuda_runtime.h>

#include "boundary_tree.h"
#include "exact_predicates.h"

namespace korvex::query {

/// The boundary tree as an exact query reads it (device memory; no nodes for a closed surface).
struct BoundaryTermView {
  const BoundaryNode* nodes;
  const BoundaryPort* ports;
  /// In the order of the leaves.
  const BoundaryEdge* edges;
  unsigned num_nodes;
  /// kBoundaryTermTolerance divided by the number of edges.
  double share_per_edge;
  /// Distance (surface units) by which the ray must pass clear of a node's ball: the snapping of the query and
  /// the vertices, with a margin, so that the grid's decisions cannot differ from the real ones there.
  double clearance;
  /// The grid's step in surface units.
  double step;
};

/// The unit vector of the ray `Direction` (-x, +x, -y, +y, -z, +z).
template <int Direction>
__host__ __device__ inline RealPoint ray_vector() {
  constexpr double sign = Direction % 2 == 0 ? -1.0 : 1.0;
  return {Direction / 2 == 0 ? sign : 0.0, Direction / 2 == 1 ? sign : 0.0, Direction / 2 == 2 ? sign : 0.0};
}

/// The winding number of a node's cap triangles at q by their second-order expansion about the centre.
__host__ __device__ inline double cap_far_field(BoundaryNode const& node, RealPoint const& q) {
  const double d[3] = {node.centre[0] - q.x, node.centre[1] - q.y, node.centre[2] - q.z};
  const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  const double inv_r2 = 1.0 / r2;
  const double inv_r3 = inv_r2 / sqrt(r2);
  const double inv_r5 = inv_r3 * inv_r2;
  const double inv_r7 = inv_r5 * inv_r2;
  // The kernel K(x) = (x - q) / |x - q|^3 and its first two derivatives at the centre, against the moments.
  double order0 = 0.0, trace = 0.0, quadratic = 0.0, contracted = 0.0, cubic = 0.0;
  const int pairs[6][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}};
  const double multiplicity[6] = {1.0, 2.0, 2.0, 1.0, 2.0, 1.0};
  for (int i = 0; i < 3; ++i) {
    order0 += node.dipole[i] * d[i];
    trace += node.first[3 * i + i];
    for (int j = 0; j < 3; ++j) quadratic += node.first[3 * i + j] * d[i] * d[j];
    for (int p = 0; p < 6; ++p) {
      const int j = pairs[p][0], k = pairs[p][1];
      const double m = multiplicity[p] * node.second[6 * i + p];
      // -3 (δij dk + δik dj + δjk di) and 15 di dj dk, summed against M2_ijk.
      contracted += m * ((i == j ? d[k] : 0.0) + (i == k ? d[j] : 0.0) + (j == k ? d[i] : 0.0));
      cubic += m * d[i] * d[j] * d[k];
    }
  }
  const double value = order0 * inv_r3 + (trace * inv_r3 - 3.0 * quadratic * inv_r5) +
                       0.5 * (-3.0 * contracted * inv_r5 + 15.0 * cubic * inv_r7);
  return value * (0.25 / kPi);
}

/// A bound on the error of cap_far_field at q, or infinity where the node must be opened: the ray from q in
/// `Direction` comes within the node's radius plus `clearance` of its centre, the node is nearer than twice
/// its radius, or it keeps no far field (its ports would cost more than its edges). The remainder of the
/// expansion of K beyond second order is bounded through the Legendre series of 1/|x - q|
/// (|∇(|y|^n P_n)| ≤ n |y|^(n-1)): with t = radius / distance, it is at most
/// t^3 (4 - 3t) / ((1 - t)^2 distance^2) per unit of cap area.
template <int Direction>
__host__ __device__ inline double cap_far_field_bound(BoundaryNode const& node, RealPoint const& q, double clearance) {
  if (node.has_far_field == 0) return INFINITY;
  const RealPoint u = ray_vector<Direction>();
  const double d[3] = {node.centre[0] - q.x, node.centre[1] - q.y, node.centre[2] - q.z};
  const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  const double along = d[0] * u.x + d[1] * u.y + d[2] * u.z;
  const double from_ray_sq = along > 0.0 ? r2 - along * along : r2;
  const double reach = node.radius + clearance;
  if (!(from_ray_sq > reach * reach)) return INFINITY;
  const double r = sqrt(r2);
  const double t = node.radius / r;
  if (!(t < 0.5)) return INFINITY;
  return node.area * t * t * t * (4.0 - 3.0 * t) / ((1.0 - t) * (1.0 - t) * r2) * (0.25 / kPi);
}

/// Twice π times the far node's share of the boundary term's sum: its caps' far field and its ports' fans.
template <int Direction>
__host__ __device__ inline double far_node_half_angles(BoundaryTermView const& tree, BoundaryNode const& node,
                                                       RealPoint const& q) {
  double sum = 2.0 * kPi * cap_far_field(node, q);
  const RealPoint c = to_ray_frame<Direction>(RealPoint{node.centre[0], node.centre[1], node.centre[2]});
  const RealPoint qr = to_ray_frame<Direction>(q);
  for (unsigned p = node.port_begin; p < node.port_end; ++p) {
    BoundaryPort const& port = tree.ports[p];
    const RealPoint v = to_ray_frame<Direction>(RealPoint{port.at[0], port.at[1], port.at[2]});
    sum += double(port.net) * clear_fan_half_angle(v, c, qr);
  }
  return sum;
}

/// The boundary term's near edges one at a time: `sum` plus each edge's weighted consistent half angle, in
/// order (the kernel's form; the native engine has a vector form that agrees with it to rounding).
struct EdgeByEdge {
  template <int Direction>
  __host__ __device__ double add(double sum, const BoundaryEdge* edges, unsigned count, GridPoint const& g,
                                 RealPoint const& q, double step) const {
    for (unsigned e = 0; e < count; ++e) sum += consistent_edge_half_angle<Direction>(edges[e], g, q, step);
    return sum;
  }
  /// The walk's sum once every near leaf is added: already complete here.
  __host__ __device__ double finish(double sum) const { return sum; }
};

/// The weighted sum of the fan half angles of every boundary edge along the ray `Direction` from the query at
/// q (the surface's frame) snapped to g: 2π times the boundary term, within 2π kBoundaryTermTolerance and
/// rounding. `near_edges` adds a near leaf's edges (EdgeByEdge's `add`; a copy, which may keep partial sums of
/// its own until `finish`).
template <int Direction, class NearEdges = EdgeByEdge>
__host__ __device__ inline double boundary_half_angles(BoundaryTermView const& tree, Vec3 const& q_point,
                                                       GridPoint const& g, NearEdges near_edges = {}) {
  if (tree.num_nodes == 0) return 0.0;
  const RealPoint q{q_point.x, q_point.y, q_point.z};
  double sum = 0.0;
  double unused = 0.0;
  for (unsigned n = 0; n < tree.num_nodes;) {
    BoundaryNode const& node = tree.nodes[n];
    const double allowed = unused + tree.share_per_edge * double(node.edge_end - node.edge_begin);
    const double bound = cap_far_field_bound<Direction>(node, q, tree.clearance);
    if (bound <= allowed) {
      sum += far_node_half_angles<Direction>(tree, node, q);
      unused = allowed - bound;
      n = node.subtree_end;
    } else if (node.subtree_end == n + 1) {
      sum = near_edges.template add<Direction>(sum, tree.edges + node.edge_begin, node.edge_end - node.edge_begin, g,
                                               q, tree.step);
      unused = allowed;
      n = node.subtree_end;
    } else {
      n = n + 1;  // its children, in order
    }
  }
  return near_edges.finish(sum);
}

}  // namespace korvex::query
