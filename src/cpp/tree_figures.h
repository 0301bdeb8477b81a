#pragma once
// The figures of a built tree that its users are shown (`korvex info`): how many primitives, nodes and leaf
// clusters it has, how deep and how wide it is.
#include <cstddef>

namespace korvex {

struct TreeFigures {
  /// N.
  std::size_t primitives = 0;
  /// BVH8 nodes reached from the root (none for a surface of one leaf cluster, whose root is that cluster).
  std::size_t nodes = 0;
  /// Leaf clusters reached from the root: (N + 31) / 32 for a sound tree.
  std::size_t leaf_clusters = 0;
  /// BVH8 node levels on the longest path from the root to a leaf cluster (0 without nodes).
  std::size_t depth = 0;
  /// Most occupied child slots of one node (0 without nodes).
  std::size_t max_children = 0;
};

}  // namespace korvex
