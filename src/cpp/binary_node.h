#pragma once
// Internal node of the binary radix tree over the C leaf clusters (Karras 2012). One index space covers
// both kinds of node: 0 to C - 2 are internal nodes (0 is the root), C - 1 + j is leaf cluster j; the same
// index addresses the tree's AABB array.
#include <cuda_runtime.h>

#include <type_traits>

struct BinaryNode {
  /// Children in the binary index space; left covers the lower part of the node's range of clusters.
  unsigned left;
  unsigned right;

  /// Whether a binary index names a leaf cluster (with C = 1 every index does).
  __host__ __device__ static bool is_leaf(unsigned index, unsigned num_leaves) { return index >= num_leaves - 1; }
};

static_assert(sizeof(BinaryNode) == 8 && alignof(BinaryNode) == 4);
static_assert(std::is_trivially_copyable_v<BinaryNode>);
