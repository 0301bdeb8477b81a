// The 8-wide nodes' expansions on the host's cores: each leaf cluster climbs as the kernel's thread does, and
// the last child to arrive at a node computes it from its children (kernels/bvh8_translation.h holds the
// arithmetic); the arrival's acquire-release makes the other children's results visible to it.
#include <atomic>
#include <cstddef>

#include "build_parallel.h"
#include "kernels/bvh8_translation.h"
#include "native_build_stages.h"

namespace korvex::cpu_build {
namespace {

// Leaf clusters per chunk: some 30 us of climbing and translating.
constexpr std::size_t kClustersPerChunk = 256;

}  // namespace

void compute_internal_tailor_coefficients_m2m(BVH8Node* nodes, unsigned const* node_parents, AABB const* leaf_aabbs,
                                              TailorCoefficientsF16 const* leaf_coefficients,
                                              unsigned const* leaf_parents, LeafPointers const* leaf_pointers,
                                              TailorCoefficientsF16* internal_coefficients, TailorCoefficients* scratch,
                                              unsigned const* child_counts, unsigned num_leaves, unsigned* counters) {
  for_each_range(num_leaves, kClustersPerChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      for (unsigned node = leaf_parents[i]; node != NO_INDEX; node = node_parents[node]) {
        const unsigned arrived = std::atomic_ref<unsigned>(counters[node]).fetch_add(1u, std::memory_order_acq_rel);
        if (arrived < child_counts[node] - 1) break;  // a sibling is still missing
        const BVH8Node record = nodes[node];
        const TailorCoefficients sum = bvh8_translation::node_expansion(
            record, node, nodes, leaf_aabbs, leaf_coefficients, leaf_pointers, [&](unsigned c) { return scratch[c]; });
        bvh8_translation::store_node_expansion(nodes, internal_coefficients, scratch, node, record, sum);
      }
    }
  });
}

}  // namespace korvex::cpu_build
