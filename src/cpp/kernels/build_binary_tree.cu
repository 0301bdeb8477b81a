#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "bvh8.h"
#include "geometry.h"
#include "kernels/build_binary_tree.h"
#include "kernels/coherent_load.h"
#include "launch.h"
#include "launch_config.h"
#include "utils.h"

namespace {

using korvex::kFullMask;
using korvex::kTreeBuildBlockSize;
using korvex::kWarpSize;

// Weight a cluster of zero total weight climbs with, so that its arrival is never mistaken for a first one.
constexpr float kZeroWeightArrival = 1e-10f;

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

// Common-prefix length of the keys of clusters i and j, each key extended by its own index so that equal keys
// still order; -1 outside the cluster range.
__device__ int delta_with_tiebreaker(int i, int j, std::uint64_t const* keys, int num_leaves) {
  if (j < 0 || j >= num_leaves) return -1;
  const std::uint64_t key_i = __ldg(keys + i);
  const std::uint64_t key_j = __ldg(keys + j);
  if (key_i != key_j) return __clzll(static_cast<long long>(key_i ^ key_j));
  return 64 + __clz(static_cast<int>(static_cast<unsigned>(i) ^ static_cast<unsigned>(j)));
}

// One thread per internal node i: find the cluster range i covers and where it splits (Karras 2012).
__global__ void build_binary_topology_kernel(const std::uint64_t* keys, BinaryNode* binary_nodes, unsigned int* parents,
                                             unsigned int num_leaves) {
  const unsigned index = blockIdx.x * blockDim.x + threadIdx.x;
  if (index >= num_leaves - 1) return;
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
  for (int t = 1 << (31 - __clz(length)); t >= 1; t /= 2) {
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

// ---- leaf clusters and bottom-up boxes ----

constexpr unsigned kExpansionTerms = 30;  // 3 + 9 + 18 floats of a TailorCoefficients record

__device__ float shuffle_xor(float value, int offset) { return __shfl_xor_sync(kFullMask, value, offset); }

__device__ Vec3 shuffle_xor(Vec3 const& v, int offset) {
  return {shuffle_xor(v.x, offset), shuffle_xor(v.y, offset), shuffle_xor(v.z, offset)};
}

__device__ unsigned pack(__half low, __half high) {
  return __half_as_ushort(low) | static_cast<unsigned>(__half_as_ushort(high)) << 16;
}
__device__ __half low_half(unsigned word) { return __ushort_as_half(static_cast<unsigned short>(word & 0xFFFFu)); }
__device__ __half high_half(unsigned word) { return __ushort_as_half(static_cast<unsigned short>(word >> 16)); }

// Box corners; their six halves cross the warp as three 32-bit words.
struct Corners {
  Vec3_f16 lo;
  Vec3_f16 hi;
};

__device__ Corners shuffle_xor(Corners const& c, int offset) {
  const unsigned a = __shfl_xor_sync(kFullMask, pack(c.lo.x, c.lo.y), offset);
  const unsigned b = __shfl_xor_sync(kFullMask, pack(c.lo.z, c.hi.x), offset);
  const unsigned d = __shfl_xor_sync(kFullMask, pack(c.hi.y, c.hi.z), offset);
  return {{low_half(a), high_half(a), low_half(b)}, {high_half(b), low_half(d), high_half(d)}};
}

__device__ float primitive_weight(Triangle const& triangle) { return triangle.get_weight(); }
__device__ float primitive_weight(PointNormal const&) { return 1.0f; }
__device__ Vec3 primitive_position(Triangle const& triangle) { return triangle.centroid(); }
__device__ Vec3 primitive_position(PointNormal const& point) { return point.position; }

__device__ void store_box(AABB& out, Corners const& corners, Vec3 const& center) {
  out.bounds_min = corners.lo;
  out.bounds_max = corners.hi;
  out.center_of_mass = center;
}

// What the warp of one leaf cluster agrees on: corners, Σ w·position and Σ w.
struct ClusterTotals {
  Corners corners;
  Vec3 weighted_position;
  float weight;
};

// Butterfly over the warp (offsets 16 to 1): every lane ends with the totals.
template <class T>
__device__ ClusterTotals cluster_totals(T const& primitive, bool valid) {
  ClusterTotals lane{{Vec3_f16::from_float({1e38f, 1e38f, 1e38f}), Vec3_f16::from_float({-1e38f, -1e38f, -1e38f})},
                     {0.0f, 0.0f, 0.0f},
                     0.0f};
  if (valid) {
    const AABB box = primitive.get_aabb();
    lane.corners = {box.bounds_min, box.bounds_max};
    lane.weight = primitive_weight(primitive);
    lane.weighted_position = primitive_position(primitive) * lane.weight;
  }
  for (int offset = kWarpSize / 2; offset > 0; offset /= 2) {
    const Corners partner = shuffle_xor(lane.corners, offset);
    lane.corners = {Vec3_f16::minimum(lane.corners.lo, partner.lo), Vec3_f16::maximum(lane.corners.hi, partner.hi)};
    lane.weighted_position = lane.weighted_position + shuffle_xor(lane.weighted_position, offset);
    lane.weight = lane.weight + shuffle_xor(lane.weight, offset);
  }
  return lane;
}

template <class T>
__device__ float cluster_radius(T const& primitive, bool valid, Vec3 const& center) {
  float radius = valid ? primitive.max_distance_to(center) : 0.0f;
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
  TailorCoefficients terms;
  primitive.get_tailor_terms(center, valid, terms.zero_order, terms.first_order, terms.second_order);
  float slots[kWarpSize] = {terms.zero_order.x, terms.zero_order.y, terms.zero_order.z};
  for (unsigned k = 0; k < 9; ++k) slots[3 + k] = terms.first_order.m[k];
  for (unsigned k = 0; k < 18; ++k) slots[12 + k] = terms.second_order.m[k];

  const unsigned lane = threadIdx.x % kWarpSize;
  reduce_scatter_step<16>(slots, lane);
  reduce_scatter_step<8>(slots, lane);
  reduce_scatter_step<4>(slots, lane);
  reduce_scatter_step<2>(slots, lane);
  reduce_scatter_step<1>(slots, lane);

  float sums[kExpansionTerms];
  for (unsigned k = 0; k < kExpansionTerms; ++k) sums[k] = __shfl_sync(kFullMask, slots[0], k);
  TailorCoefficients sum;
  sum.zero_order = {sums[0], sums[1], sums[2]};
  for (unsigned k = 0; k < 9; ++k) sum.first_order.m[k] = sums[3 + k];
  for (unsigned k = 0; k < 18; ++k) sum.second_order.m[k] = sums[12 + k];
  return sum;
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
    const bool from_left = node.left == x;
    const AABB merged = AABB::merge_weighted(load_coherent(aabbs + node.left), load_coherent(aabbs + node.right),
                                             from_left ? weight : sibling_weight, from_left ? sibling_weight : weight);
    store_box(aabbs[parent], {merged.bounds_min, merged.bounds_max}, merged.center_of_mass);
    x = parent;
    weight = weight + sibling_weight;
  }
}

// One warp per leaf cluster, one lane per primitive; lane 0 then climbs the binary tree.
template <class T>
__global__ void populate_binary_tree_aabb_and_leaf_coefficients_kernel(
    SoAView<T> geometry, TailorCoefficientsF16* leaf_coefficients, unsigned int num_leaves,
    BinaryNode const* binary_nodes, AABB* aabbs, unsigned int const* parents, float* weights, unsigned int n) {
  const std::uint64_t t = std::uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t / kWarpSize >= num_leaves) return;  // whole warps only
  const unsigned cluster = static_cast<unsigned>(t / kWarpSize);
  const bool valid = t < n;
  const T primitive = T::load(geometry, valid ? static_cast<unsigned>(t) : n, n);

  const ClusterTotals totals = cluster_totals(primitive, valid);
  const float w = totals.weight;
  const Vec3 center = w > 0.0f ? totals.weighted_position * (1.0f / w) : Vec3{0.0f, 0.0f, 0.0f};
  const float radius = cluster_radius(primitive, valid, center);
  const TailorCoefficients coefficients = cluster_coefficients(primitive, valid, center);
  if (threadIdx.x % kWarpSize != 0) return;

  const unsigned x = num_leaves - 1 + cluster;
  store_box(aabbs[x], totals.corners, center);
  aabbs[x].radius = approximation_radius(radius, coefficients);
  TailorCoefficientsF16& out = leaf_coefficients[cluster];
  out.zero_order = coefficients.zero_order;
  out.first_order = coefficients.first_order;
  out.second_order = coefficients.second_order;

  merge_upwards(x, w == 0.0f ? kZeroWeightArrival : w, binary_nodes, aabbs, parents, weights);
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
