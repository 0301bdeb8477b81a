#pragma once
// A hierarchy over a surface's boundary edges, so that the boundary term of an exact query costs far fewer
// than one fan per edge. Each node holds a range of edges and what its far field needs. Joining every edge
// a -> b of a node to the node's centre c gives cap triangles (c, a, b), and for each edge
//   h(a -> b) = 2π w(c, a, b) + h(a -> c) - h(b -> c)
// whenever the ray misses the triangle (w is the triangle's winding number, h a fan half angle). Summed over
// the node, the spokes to c cancel except at the node's ports, the vertices where its edges do not balance
// (the ends of its pieces of boundary curve), so a node the ray passes clear of contributes 2π times the
// winding number of its cap triangles plus one fan per port. The caps' winding number is a second-order
// expansion about c with a proven remainder bound (see boundary_term_bound).
#include <vector>

#include "exact_predicates.h"

/// A vertex where a node's edges do not balance: `net` is the weight of the node's edges leaving it less the
/// weight of those arriving; `at` its coordinates in the surface's frame.
struct BoundaryPort {
  float at[3];
  int net;
};

/// A node of the boundary tree, in depth-first order: its first child follows it, and its subtree ends before
/// `subtree_end` (the next index for a leaf), so that a walk needs no stack. Moments are of the cap triangles (c, a, b) with their weights, in the
/// surface's frame relative to the centre c: `dipole` the vector area, `first[3 i + j]` the vector area's
/// component i times position component j integrated, `second[6 i + s]` the same with the products of two
/// position components (s: xx, xy, xz, yy, yz, zz).
struct BoundaryNode {
  double centre[3];
  /// Every edge lies within this distance of the centre.
  double radius;
  /// The sum of the cap triangles' areas with their weights' magnitudes (the remainder bound's factor).
  double area;
  double dipole[3];
  double first[9];
  double second[18];
  unsigned edge_begin, edge_end;
  unsigned subtree_end;
  unsigned port_begin, port_end;
  /// 0 where the node is always summed through its children: its ports would be at least as many as its
  /// edges (an unwelded soup's nodes, say), so they are not kept.
  unsigned has_far_field;
};

/// The tree on the host: nodes, their ports, and the edges in the order of the leaves.
struct BoundaryTree {
  std::vector<BoundaryNode> nodes;
  std::vector<BoundaryPort> ports;
  std::vector<BoundaryEdge> edges;
};

/// Edges per leaf: summed one fan each when the leaf is near.
inline constexpr unsigned kBoundaryLeafEdges = 8;
/// Largest error of the far fields in one query's winding number, summed over every node approximated.
inline constexpr double kBoundaryTermTolerance = 2.5e-7;

/// Splits the edges at the median of their midpoints along the longest side of their box, recursively, and
/// computes every node's far field and ports (kept where they are fewer than its edges). O(B log B) for B
/// edges; large nodes check for an interrupt request (korvex::Interrupted) before they are built.
BoundaryTree build_boundary_tree(std::vector<BoundaryEdge> edges);
