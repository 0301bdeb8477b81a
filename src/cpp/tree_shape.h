#pragma once
// The shape of the tree that every build stage and every walk relies on: primitives in leaf clusters of 32,
// eight child slots a node (kBvh8Slots, bvh8.h), and the deepest node the build can make, which bounds every
// walk's stack.
#include <cuda_runtime.h>

#include <algorithm>
#include <cstdint>

namespace korvex {

/// Primitives of a leaf cluster: cluster j holds primitives 32j to 32j + 31, one per lane of a warp.
inline constexpr unsigned kClusterSize = 32;

/// Number of leaf clusters of n primitives.
__host__ __device__ constexpr unsigned cluster_count(unsigned n) {
  return n / kClusterSize + (n % kClusterSize != 0 ? 1u : 0u);
}
/// The same for counts past 32 bits (host sizes of records).
constexpr std::size_t cluster_count(std::size_t n) { return n / kClusterSize + (n % kClusterSize != 0 ? 1 : 0); }

// Cluster keys extended by the cluster index have 96 bits and every internal binary node's common prefix is
// longer than its parent's, so no internal binary node, and hence no BVH8 node, lies deeper than 95. Each
// expansion pops one entry and pushes at most eight, so expanding nodes no deeper than d needs at most 7d + 8
// stack entries. The stack also never holds more entries than there are nodes.
inline constexpr unsigned kMaxInternalDepth = 95;
inline constexpr unsigned kMaxStackEntries = 7 * kMaxInternalDepth + 8;

/// Stack entries a walk of a tree over `clusters` leaf clusters can need, at least `minimum`.
inline unsigned stack_capacity(std::uint64_t clusters, unsigned minimum) {
  return static_cast<unsigned>(
      std::max<std::uint64_t>(std::min<std::uint64_t>(clusters - 1, kMaxStackEntries), minimum));
}

}  // namespace korvex
