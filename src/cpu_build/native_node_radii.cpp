// The 8-wide nodes' radii on the host's cores: each leaf cluster climbs its chain of ancestors as the kernel's
// warp does, takes the largest distance of its lanes to each ancestor's centre in the order of the kernel's
// warp reduction, and raises the ancestor's maximum (float bits compared as integers, as the kernel's atomicMax
// does); then every maximum is rounded to binary16.
#include <cuda_fp16.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cuda/functional>

#include "build_parallel.h"
#include "cluster_lanes.h"
#include "geometry.h"
#include "kernels/leaf_cluster.h"
#include "native_build_stages.h"
#include "warp_order.h"

namespace korvex::cpu_build {
namespace {

// Work per chunk: some 30 us of it.
constexpr std::size_t kClustersPerChunk = 128;
constexpr std::size_t kNodesPerChunk = 32768;

/// Raises *maximum to `value` where value's bits, read as an integer, are larger.
void raise(float* maximum, float value) {
  std::atomic_ref<float> target(*maximum);
  float current = target.load(std::memory_order_relaxed);
  while (std::bit_cast<int>(current) < std::bit_cast<int>(value) &&
         !target.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

template <class T>
void raise_ancestors(SoAView<T> const& geometry, unsigned c, BVH8Node const* nodes, unsigned const* leaf_parents,
                     unsigned const* node_parents, float* distances) {
  const ClusterLanes<T> lanes = ClusterLanes<T>::load(geometry, c);
  for (unsigned node = leaf_parents[c]; node != NO_INDEX; node = node_parents[node]) {
    const Vec3 center = nodes[node].getAABB().center_of_mass;
    float distance[kLanes];
    for (unsigned k = 0; k < kLanes; ++k) {
      distance[k] = leaf_cluster::lane_radius(lanes.primitive[k], lanes.valid[k], center);
    }
    raise(distances + node, shuffle_down_result(distance, cuda::maximum<float>{}));
  }
}

}  // namespace

template <class T>
void compute_max_distances(BVH8Node* nodes, float const* geometry, unsigned const* leaf_parents,
                           unsigned const* node_parents, float* distances, unsigned num_primitives,
                           unsigned node_count) {
  if (node_count == 0) return;
  const SoAView<T> view{geometry, num_primitives};
  const unsigned clusters = cluster_count(num_primitives);
  for_each_range(clusters, kClustersPerChunk, [&](std::size_t begin, std::size_t end) {
    for (auto c = static_cast<unsigned>(begin); c < end; ++c) {
      raise_ancestors(view, c, nodes, leaf_parents, node_parents, distances);
    }
  });
  for_each_range(node_count, kNodesPerChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) nodes[i].radius = __float2half_rn(distances[i]);
  });
}

template void compute_max_distances<Triangle>(BVH8Node*, float const*, unsigned const*, unsigned const*, float*,
                                              unsigned, unsigned);
template void compute_max_distances<PointNormal>(BVH8Node*, float const*, unsigned const*, unsigned const*, float*,
                                                 unsigned, unsigned);

}  // namespace korvex::cpu_build
