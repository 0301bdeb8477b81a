// The leaf stage on the host's cores: each leaf cluster's box, centre, radius and expansion from its 32 lanes,
// combined in the order of the kernel's warp butterflies (kernels/leaf_cluster.h holds the arithmetic), then the
// kernel's climb: the second child to arrive at a binary node merges both children's boxes into it.
#include <atomic>
#include <cstddef>

#include "build_parallel.h"
#include "cluster_lanes.h"
#include "kernels/leaf_cluster.h"
#include "native_build_stages.h"
#include "warp_order.h"

namespace korvex::cpu_build {
namespace {

using leaf_cluster::ClusterTotals;
using leaf_cluster::kExpansionTerms;

/// Leaf clusters per chunk of work: some 50 us of it, so that a small build runs on the calling thread.
constexpr std::size_t kClustersPerChunk = 32;

/// Writes cluster c's box and expansion; returns its totals.
template <class T>
ClusterTotals build_leaf(SoAView<T> const& geometry, unsigned c, unsigned num_leaves, AABB* aabbs,
                         TailorCoefficientsF16* leaf_coefficients) {
  const ClusterLanes<T> lanes = ClusterLanes<T>::load(geometry, c);
  ClusterTotals totals[kLanes];
  for (unsigned k = 0; k < kLanes; ++k) totals[k] = leaf_cluster::lane_totals(lanes.primitive[k], lanes.valid[k]);
  const ClusterTotals cluster = butterfly_result(totals, leaf_cluster::combine);
  const Vec3 center = leaf_cluster::cluster_center(cluster);

  float radii[kLanes];
  float terms[kExpansionTerms][kLanes];
  for (unsigned k = 0; k < kLanes; ++k) {
    radii[k] = leaf_cluster::lane_radius(lanes.primitive[k], lanes.valid[k], center);
    float lane_terms[kExpansionTerms];
    leaf_cluster::lane_expansion_terms(lanes.primitive[k], lanes.valid[k], center, lane_terms);
    for (unsigned j = 0; j < kExpansionTerms; ++j) terms[j][k] = lane_terms[j];
  }
  const float radius = butterfly_result(radii, [](float a, float b) { return fmaxf(a, b); });
  float sums[kExpansionTerms];
  for (unsigned j = 0; j < kExpansionTerms; ++j) {
    sums[j] = butterfly_result(terms[j], [](float a, float b) { return a + b; });
  }

  leaf_cluster::store_leaf(aabbs[num_leaves - 1 + c], leaf_coefficients[c], cluster, center, radius,
                           leaf_cluster::expansion_from_terms(sums));
  return cluster;
}

// Climbs from binary index x (whose box is written) while this thread is the second child to arrive; the
// arrival's acquire-release makes the first child's box visible to the second.
void merge_upwards(unsigned x, float weight, BinaryNode const* binary_nodes, AABB* aabbs, unsigned const* parents,
                   float* weights) {
  for (unsigned parent = parents[x]; parent != NO_INDEX; parent = parents[x]) {
    const float sibling_weight = std::atomic_ref<float>(weights[parent]).fetch_add(weight, std::memory_order_acq_rel);
    if (sibling_weight == 0.0f) return;  // first to arrive: the sibling finishes the parent
    const BinaryNode node = binary_nodes[parent];
    leaf_cluster::store_parent_box(aabbs, node, parent, x, aabbs[node.left], aabbs[node.right], weight, sibling_weight);
    x = parent;
    weight = weight + sibling_weight;
  }
}

}  // namespace

template <class T>
void populate_binary_tree_aabb_and_leaf_coefficients(float const* geometry, TailorCoefficientsF16* leaf_coefficients,
                                                     unsigned num_leaves, BinaryNode const* binary_nodes, AABB* aabbs,
                                                     unsigned const* parents, float* weights, unsigned n) {
  if (n == 0) return;
  const SoAView<T> view{geometry, n};
  for_each_range(num_leaves, kClustersPerChunk, [&](std::size_t begin, std::size_t end) {
    for (auto c = static_cast<unsigned>(begin); c < end; ++c) {
      const ClusterTotals cluster = build_leaf(view, c, num_leaves, aabbs, leaf_coefficients);
      merge_upwards(num_leaves - 1 + c, leaf_cluster::arrival_weight(cluster), binary_nodes, aabbs, parents, weights);
    }
  });
}

template void populate_binary_tree_aabb_and_leaf_coefficients<Triangle>(float const*, TailorCoefficientsF16*, unsigned,
                                                                        BinaryNode const*, AABB*, unsigned const*,
                                                                        float*, unsigned);
template void populate_binary_tree_aabb_and_leaf_coefficients<PointNormal>(float const*, TailorCoefficientsF16*,
                                                                           unsigned, BinaryNode const*, AABB*,
                                                                           unsigned const*, float*, unsigned);

}  // namespace korvex::cpu_build
