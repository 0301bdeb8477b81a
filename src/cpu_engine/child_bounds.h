#pragma once
// The children's bounds of every BVH8 node side by side, the native engine's side structure beside the tree:
// built once, the spheres, the fine level and the distance boxes with the tree (the approximation's far-field
// test and terms, the closest-point bounds) and the padded boxes with the exact surface (the exact method's ray
// test, on the surface's grid). The backend owns it; the CPU build alone builds
// it. Each record also lists its node's children (index and slot bits), so that a walk reads one record a node.
#include <memory>
#include <vector>

#include "child_spheres.h"
#include "fine_expansions.h"
#include "native_child_bounds.h"
#include "tree_shape.h"

namespace korvex::cpu_engine {

/// The padded boxes of one node's eight child slots, component by component, for testing all eight at once
/// (an empty slot's box is inverted and never hit), with the children's indices and slots as in ChildSpheres.
struct alignas(32) ChildBoxes {
  float lo[3][8];
  float hi[3][8];
  unsigned index[8];
  unsigned leaves;
  unsigned internals;
};

/// The grid bounds of one leaf cluster's 32 triangles, component by component, for rejecting most of them at
/// once; past the last triangle the bounds are inverted. Grid coordinates of vertices are below 2^24, so
/// float holds them exactly, and comparing a query rounded to float with them decides as the integers do.
struct alignas(32) ClusterBounds {
  float lo[3][kClusterSize];
  float hi[3][kClusterSize];
};

struct ChildBounds {
  /// Per node reachable from the root: its children as spheres.
  std::vector<ChildSpheres> spheres;
  /// Per node reachable from the root: its children's binary16 boxes padded outward by their rounding, for the
  /// lower bounds of distances.
  std::vector<ChildBoxes> distance_boxes;
  /// The native approximation's parts of the leaf clusters and float32 expansions of the nodes' children.
  FineExpansions fine;
  /// Per node: its children's padded boxes; per leaf cluster: its triangles' grid bounds. Empty until the
  /// exact surface is prepared.
  std::vector<ChildBoxes> boxes;
  std::vector<ClusterBounds> cluster_bounds;
};

/// The distance boxes of a built tree's `node_count` nodes (those reachable from the root).
template <class T>
std::vector<ChildBoxes> gather_distance_boxes(TreeView<T> const& tree, std::size_t node_count);

}  // namespace korvex::cpu_engine
