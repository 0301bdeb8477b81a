#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "bvh8.h"
#include "geometry.h"
#include "kernels/binary_topology.h"
#include "kernels/build_binary_tree.h"
#include "kernels/coherent_load.h"
#include "kernels/leaf_cluster.h"
#include "launch.h"
#include "launch_config.h"
#include "tree_shape.h"
#include "utils.h"

namespace {

using korvex::kFullMask;
using korvex::kTreeBuildBlockSize;
using korvex::kClusterSize;
using korvex::kWarpSize;

/// Blocks covering `threads` threads of the tree build's block size.
unsigned blocks_for(std::uint64_t threads) { return korvex::block_count(threads, kTreeBuildBlockSize); }

// ---- gather into the structure-of-arrays buffer ----

__global__ void gather_triangles_aos_to_soa_kernel(const float* triangles, const unsigned int* indices, float* soa,
                                                   unsigned int n) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const std::uint64_t source = 9ull * __ldg(indices + i);
  for (unsigned k = 0; k < 9; ++k) soa[std::uint64_t(k) * n + i] = __ldg(triangles + source + k);
}

__global__ void gather_point_normals_soa_kernel(const float* points, const float* normals, const unsigned int* indices,
                                                float* soa, unsigned int n) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const std::uint64_t source = 3ull * __ldg(indices + i);
  for (unsigned k = 0; k < 3; ++k) {
    soa[std::uint64_t(k) * n + i] = __ldg(points + source + k);
    soa[std::uint64_t(k + 3) * n + i] = __ldg(normals + source + k);
  }
}

// ---- binary radix tree topology ----

// One thread per internal node.
__global__ void build_binary_topology_kernel(const std::uint64_t* keys, BinaryNode* binary_nodes, unsigned int* parents,
                                             unsigned int num_leaves) {
  const unsigned index = blockIdx.x * blockDim.x + threadIdx.x;
  if (index < num_leaves - 1)
    korvex::binary_topology::write_binary_node(index, keys, binary_nodes, parents, num_leaves);
}

// ---- leaf clusters and bottom-up boxes ----

using korvex::leaf_cluster::ClusterTotals;
using korvex::leaf_cluster::Corners;
using korvex::leaf_cluster::kExpansionTerms;

__device__ float shuffle_xor(float value, int offset) { return __shfl_xor_sync(kFullMask, value, offset); }

__device__ Vec3 shuffle_xor(Vec3 const& v, int offset) {
  return {shuffle_xor(v.x, offset), shuffle_xor(v.y, offset), shuffle_xor(v.z, offset)};
}

__device__ unsigned pack(__half low, __half high) {
  return __half_as_ushort(low) | static_cast<unsigned>(__half_as_ushort(high)) << 16;
}
__device__ __half low_half(unsigned word) { return __ushort_as_half(static_cast<unsigned short>(word & 0xFFFFu)); }
__device__ __half high_half(unsigned word) { return __ushort_as_half(static_cast<unsigned short>(word >> 16)); }

// The six halves of the corners cross the warp as three 32-bit words.
__device__ Corners shuffle_xor(Corners const& c, int offset) {
  const unsigned a = __shfl_xor_sync(kFullMask, pack(c.lo.x, c.lo.y), offset);
  const unsigned b = __shfl_xor_sync(kFullMask, pack(c.lo.z, c.hi.x), offset);
  const unsigned d = __shfl_xor_sync(kFullMask, pack(c.hi.y, c.hi.z), offset);
  return {{low_half(a), high_half(a), low_half(b)}, {high_half(b), low_half(d), high_half(d)}};
}

__device__ ClusterTotals shuffle_xor(ClusterTotals const& t, int offset) {
  return {shuffle_xor(t.corners, offset), shuffle_xor(t.weighted_position, offset), shuffle_xor(t.weight, offset)};
}

// Butterfly over the warp (offsets 16 to 1): every lane ends with the totals.
template <class T>
__device__ ClusterTotals cluster_totals(T const& primitive, bool valid) {
  ClusterTotals lane = korvex::leaf_cluster::lane_totals(primitive, valid);
  for (int offset = kWarpSize / 2; offset > 0; offset /= 2) {
    lane = korvex::leaf_cluster::combine(lane, shuffle_xor(lane, offset));
  }
  return lane;
}

template <class T>
__device__ float cluster_radius(T const& primitive, bool valid, Vec3 const& center) {
  float radius = korvex::leaf_cluster::lane_radius(primitive, valid, center);
  for (int offset = kWarpSize / 2; offset > 0; offset /= 2) radius = fmaxf(radius, shuffle_xor(radius, offset));
  return radius;
}

// One step of a reduce-scatter butterfly: the lane keeps the half of its slots selected by its bit `offset`,
// moved to the front, each plus the partner's value for it. After the steps 16, 8, 4, 2, 1, slot 0 of lane k
// holds the sum of slot k over the warp, paired and ordered as in a tree reduction down to lane 0 (offsets 16
// to 1, each lane adding the lane `offset` above it), so it has the same bits as that sum.
template <unsigned kOffset>
__device__ void reduce_scatter_step(float (&slots)[kWarpSize], unsigned lane) {
  const bool upper = (lane & kOffset) != 0;
  for (unsigned i = 0; i < kOffset; ++i) {
    const float received = __shfl_xor_sync(kFullMask, upper ? slots[i] : slots[kOffset + i], kOffset);
    slots[i] = (upper ? slots[kOffset + i] : slots[i]) + received;
  }
}

// The cluster's expansion about `center`: the 30 terms of every lane summed over the warp, complete in lane 0.
template <class T>
__device__ TailorCoefficients cluster_coefficients(T const& primitive, bool valid, Vec3 const& center) {
  float slots[kWarpSize] = {};
  korvex::leaf_cluster::lane_expansion_terms(primitive, valid, center, slots);

  const unsigned lane = threadIdx.x % kWarpSize;
  reduce_scatter_step<16>(slots, lane);
  reduce_scatter_step<8>(slots, lane);
  reduce_scatter_step<4>(slots, lane);
  reduce_scatter_step<2>(slots, lane);
  reduce_scatter_step<1>(slots, lane);

  float sums[kExpansionTerms];
  for (unsigned k = 0; k < kExpansionTerms; ++k) sums[k] = __shfl_sync(kFullMask, slots[0], k);
  return korvex::leaf_cluster::expansion_from_terms(sums);
}

// Climb from binary index x (whose box is written) while this thread is the second child to arrive: merge the
// two children's boxes and weighted centres into their parent.
__device__ void merge_upwards(unsigned x, float weight, BinaryNode const* binary_nodes, AABB* aabbs,
                              unsigned const* parents, float* weights) {
  for (unsigned parent = parents[x]; parent != NO_INDEX; parent = parents[x]) {
    __threadfence();  // this child's box before its arrival
    const float sibling_weight = atomicAdd(weights + parent, weight);
    if (sibling_weight == 0.0f) return;  // first to arrive: the sibling finishes the parent
    __threadfence();                     // the sibling's box after its arrival
    const BinaryNode node = binary_nodes[parent];
    korvex::leaf_cluster::store_parent_box(aabbs, node, parent, x, load_coherent(aabbs + node.left),
                                           load_coherent(aabbs + node.right), weight, sibling_weight);
    x = parent;
    weight = weight + sibling_weight;
  }
}

// One warp per leaf cluster, one lane per primitive; lane 0 then climbs the binary tree.
static_assert(kClusterSize == kWarpSize, "one warp per leaf cluster, one lane per primitive");
template <class T>
__global__ void populate_binary_tree_aabb_and_leaf_coefficients_kernel(
    SoAView<T> geometry, TailorCoefficientsF16* leaf_coefficients, unsigned int num_leaves,
    BinaryNode const* binary_nodes, AABB* aabbs, unsigned int const* parents, float* weights, unsigned int n) {
  const std::uint64_t t = std::uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t / kClusterSize >= num_leaves) return;  // whole warps only
  const unsigned cluster = static_cast<unsigned>(t / kClusterSize);
  const bool valid = t < n;
  const T primitive = T::load(geometry, valid ? static_cast<unsigned>(t) : n, n);

  const ClusterTotals totals = cluster_totals(primitive, valid);
  const Vec3 center = korvex::leaf_cluster::cluster_center(totals);
  const float radius = cluster_radius(primitive, valid, center);
  const TailorCoefficients coefficients = cluster_coefficients(primitive, valid, center);
  if (threadIdx.x % kWarpSize != 0) return;

  const unsigned x = num_leaves - 1 + cluster;
  korvex::leaf_cluster::store_leaf(aabbs[x], leaf_coefficients[cluster], totals, center, radius, coefficients);
  merge_upwards(x, korvex::leaf_cluster::arrival_weight(totals), binary_nodes, aabbs, parents, weights);
}

}  // namespace

void gather_triangles_soa(float const* triangles, unsigned int const* indices, float* soa, unsigned int n,
                          cudaStream_t const& stream) {
  if (n == 0) return;
  korvex::launch_kernel(gather_triangles_aos_to_soa_kernel, blocks_for(n), kTreeBuildBlockSize, 0, stream, triangles,
                        indices, soa, n);
  KORVEX_CUDA_CHECK(cudaGetLastError());
}

void gather_point_normals_soa(float const* points, float const* normals, unsigned int const* indices, float* soa,
                              unsigned int n, cudaStream_t const& stream) {
  if (n == 0) return;
  korvex::launch_kernel(gather_point_normals_soa_kernel, blocks_for(n), kTreeBuildBlockSize, 0, stream, points, normals,
                        indices, soa, n);
  KORVEX_CUDA_CHECK(cudaGetLastError());
}

void build_binary_topology(std::uint64_t const* keys, BinaryNode* binary_nodes, unsigned int* parents,
                           unsigned int num_leaves, cudaStream_t const& stream) {
  if (num_leaves == 0) return;
  if (num_leaves >= 2) {
    korvex::launch_kernel(build_binary_topology_kernel, blocks_for(num_leaves - 1), kTreeBuildBlockSize, 0, stream,
                          keys, binary_nodes, parents, num_leaves);
    KORVEX_CUDA_CHECK(cudaGetLastError());
  }
  KORVEX_CUDA_CHECK(cudaMemsetAsync(parents, 0xFF, sizeof(unsigned), stream));  // the root has no parent
}

template <class T>
void populate_binary_tree_aabb_and_leaf_coefficients(float const* geometry, TailorCoefficientsF16* leaf_coefficients,
                                                     unsigned int num_leaves, BinaryNode const* binary_nodes,
                                                     AABB* aabbs, unsigned int const* parents, float* weights,
                                                     unsigned int n, cudaStream_t const& stream) {
  if (n == 0) return;
  korvex::launch_kernel(populate_binary_tree_aabb_and_leaf_coefficients_kernel<T>,
                        blocks_for(std::uint64_t(kWarpSize) * num_leaves), kTreeBuildBlockSize, 0, stream,
                        SoAView<T>{geometry, n}, leaf_coefficients, num_leaves, binary_nodes, aabbs, parents, weights,
                        n);
  KORVEX_CUDA_CHECK(cudaGetLastError());
}

template void populate_binary_tree_aabb_and_leaf_coefficients<Triangle>(float const*, TailorCoefficientsF16*,
                                                                        unsigned int, BinaryNode const*, AABB*,
                                                                        unsigned int const*, float*, unsigned int,
                                                                        cudaStream_t const&);
template void populate_binary_tree_aabb_and_leaf_coefficients<PointNormal>(float const*, TailorCoefficientsF16*,
                                                                           unsigned int, BinaryNode const*, AABB*,
                                                                           unsigned int const*, float*, unsigned int,
                                                                           cudaStream_t const&);
