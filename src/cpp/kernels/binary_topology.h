#pragma once
// The topology of the binary radix tree over the leaf clusters' keys (Karras 2012), one internal node at a time,
// shared by the topology kernel and its native CPU form.
#include <cuda_runtime.h>

#include <bit>
#include <cstdint>

#include "binary_node.h"

namespace korvex::binary_topology {

// A key, through the read-only cache on a GPU.
__host__ __device__ inline std::uint64_t read_only(std::uint64_t const* key) {
#if defined(__CUDA_ARCH__)
  return __ldg(key);
#else
  return *key;
#endif
}

// Leading zero bits of a 64-bit and of a 32-bit word.
__host__ __device__ inline int leading_zeros(std::uint64_t word) {
#if defined(__CUDA_ARCH__)
  return __clzll(static_cast<long long>(word));
#else
  return std::countl_zero(word);
#endif
}
__host__ __device__ inline int leading_zeros(unsigned word) {
#if defined(__CUDA_ARCH__)
  return __clz(static_cast<int>(word));
#else
  return std::countl_zero(word);
#endif
}

// Common-prefix length of the keys of clusters i and j, each key extended by its own index so that equal keys
// still order; -1 outside the cluster range.
__host__ __device__ inline int delta_with_tiebreaker(int i, int j, std::uint64_t const* keys, int num_leaves) {
  if (j < 0 || j >= num_leaves) return -1;
  const std::uint64_t key_i = read_only(keys + i);
  const std::uint64_t key_j = read_only(keys + j);
  if (key_i != key_j) return leading_zeros(key_i ^ key_j);
  return 64 + leading_zeros(static_cast<unsigned>(i) ^ static_cast<unsigned>(j));
}

// Internal node `index` (below num_leaves - 1): the cluster range it covers and where it splits (Karras 2012),
// written as its children and their parent entries.
__host__ __device__ inline void write_binary_node(unsigned index, std::uint64_t const* keys, BinaryNode* binary_nodes,
                                                  unsigned* parents, unsigned num_leaves) {
  const int i = static_cast<int>(index);
  const int c = static_cast<int>(num_leaves);
  auto delta = [&](int j) { return delta_with_tiebreaker(i, j, keys, c); };

  // Direction of the range and the prefix it must exceed.
  const int d = delta(i + 1) < delta(i - 1) ? -1 : 1;
  const int delta_min = delta(i - d);

  // Length of the range: exponential bound, then binary search.
  int length_bound = 2;
  while (delta(i + length_bound * d) > delta_min) length_bound *= 2;
  int length = 0;
  for (int t = length_bound / 2; t >= 1; t /= 2) {
    if (delta(i + (length + t) * d) > delta_min) length += t;
  }
  const int j = i + length * d;
  const int delta_node = delta(j);

  // Split: the largest s below length whose prefix with i still exceeds the node's.
  int split = 0;
  for (int t = 1 << (31 - leading_zeros(static_cast<unsigned>(length))); t >= 1; t /= 2) {
    if (split + t < length && delta(i + (split + t) * d) > delta_node) split += t;
  }
  const int gamma = i + split * d + (d < 0 ? d : 0);

  const unsigned first_leaf = num_leaves - 1;
  const int range_first = i < j ? i : j;
  const int range_last = i < j ? j : i;
  const unsigned left = range_first == gamma ? first_leaf + gamma : static_cast<unsigned>(gamma);
  const unsigned right = range_last == gamma + 1 ? first_leaf + gamma + 1 : static_cast<unsigned>(gamma + 1);
  binary_nodes[i] = {left, right};
  parents[left] = index;
  parents[right] = index;
}

}  // namespace korvex::binary_topology
