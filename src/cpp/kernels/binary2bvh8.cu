#include <cooperative_groups.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cstdint>
#include <cub/block/block_scan.cuh>
#include <cub/warp/warp_reduce.cuh>
#include <cuda/functional>
#include <stdexcept>

#include "geometry.h"
#include "kernels/binary2bvh8.h"
#include "kernels/bvh8_collapse.h"
#include "launch.h"
#include "launch_config.h"
#include "tree_shape.h"
#include "utils.h"

namespace {

using korvex::kConversionBlockSize;
using korvex::kDistanceBlockSize;
using korvex::kFullMask;
using korvex::kQuantizeBlockSize;
using korvex::kWarpSize;

constexpr unsigned kSharedTopNodes = kDistanceBlockSize;  // one shared maximum per thread for the top nodes

// ---- conversion ----

using korvex::bvh8_collapse::ChildList;
using korvex::bvh8_collapse::collapse;
using korvex::bvh8_collapse::internal_count;
using korvex::bvh8_collapse::write_node;

// Level by level, with grid-wide barriers between levels: each thread collapses one queued binary node into an
// 8-wide node; a block-wide prefix sum and one atomic per block hand out the next level's positions.
__global__ void __launch_bounds__(kConversionBlockSize)
    convert_binary_tree_to_bvh8_kernel(ConvertBinary2BVH8Params params) {
  using BlockScan = cub::BlockScan<unsigned, kConversionBlockSize, cub::BLOCK_SCAN_RAKING>;
  __shared__ typename BlockScan::TempStorage temp_storage;
  __shared__ unsigned global_base;
  cooperative_groups::grid_group grid = cooperative_groups::this_grid();
  const unsigned g = blockIdx.x * kConversionBlockSize + threadIdx.x;
  const unsigned grid_threads = gridDim.x * kConversionBlockSize;

  if (g == 0) {
    params.queue_a[0] = 0;
    params.node_parents[0] = NO_INDEX;
    *params.level_counter = 0;
  }
  grid.sync();

  unsigned level_size = 1;
  unsigned level_start = 0;
  for (unsigned parity = 0; level_size > 0; ++parity) {
    const unsigned* in_queue = parity % 2 ? params.queue_b : params.queue_a;
    unsigned* out_queue = parity % 2 ? params.queue_a : params.queue_b;
    grid.sync();
    // Whole blocks run the same rounds, as the block scan needs.
    const unsigned rounds_end = (level_size + kConversionBlockSize - 1) / kConversionBlockSize * kConversionBlockSize;
    for (unsigned i = g; i < rounds_end; i += grid_threads) {
      ChildList list{};
      unsigned internal = 0;
      if (i < level_size) {
        list = collapse(in_queue[i], params);
        internal = internal_count(list, params.num_leaves);
      }
      unsigned prefix;
      unsigned block_total;
      BlockScan(temp_storage).ExclusiveSum(internal, prefix, block_total);
      if (threadIdx.x == 0) global_base = atomicAdd(params.level_counter, block_total);
      __syncthreads();
      if (i >= level_size) break;
      const unsigned queue_position = global_base + prefix;
      write_node(params, level_start + i, in_queue[i], list, level_start + level_size + queue_position, out_queue,
                 queue_position);
    }
    grid.sync();
    const unsigned next_size = __ldcg(params.level_counter);
    level_start += level_size;
    grid.sync();
    if (g == 0) *params.level_counter = 0;
    grid.sync();
    level_size = next_size;
  }
  if (g == 0) *params.node_count = level_start;
}

// ---- radii ----

// One thread per primitive, one warp per leaf cluster: the warp climbs its cluster's chain of ancestors and
// raises each node's maximum distance. The top nodes are reduced per block in shared memory first.
template <class T>
__global__ void __launch_bounds__(kDistanceBlockSize)
    compute_exact_max_distances_kernel(BVH8Node const* nodes, SoAView<T> geometry, unsigned int const* leaf_parents,
                                       unsigned int const* node_parents, float* distances, unsigned int num_primitives,
                                       unsigned int node_count) {
  using WarpReduce = cub::WarpReduce<float>;
  __shared__ typename WarpReduce::TempStorage warp_storage[kDistanceBlockSize / kWarpSize];
  __shared__ int shared_max_dists[kSharedTopNodes];  // float bits; non-negative floats order as integers
  const unsigned t = threadIdx.x;
  const std::uint64_t i = std::uint64_t(blockIdx.x) * kDistanceBlockSize + t;
  shared_max_dists[t] = 0;
  __syncthreads();

  const bool valid = i < num_primitives;
  const T primitive = T::load(geometry, valid ? static_cast<unsigned>(i) : num_primitives, num_primitives);
  unsigned node = valid ? __ldg(leaf_parents + i / korvex::kClusterSize) : NO_INDEX;
  while (__any_sync(kFullMask, node != NO_INDEX)) {
    const float distance = node != NO_INDEX ? primitive.max_distance_to(nodes[node].getAABB().center_of_mass) : 0.0f;
    const float warp_max = WarpReduce(warp_storage[t / kWarpSize]).Reduce(distance, cuda::maximum<float>{});
    if (t % kWarpSize == 0 && node != NO_INDEX) {
      if (node < kSharedTopNodes) {
        atomicMax(shared_max_dists + node, __float_as_int(warp_max));
      } else {
        atomicMax(reinterpret_cast<int*>(distances + node), __float_as_int(warp_max));
      }
    }
    if (node != NO_INDEX) node = __ldcg(node_parents + node);
  }
  __syncthreads();
  if (t < node_count && shared_max_dists[t] >= 1) atomicMax(reinterpret_cast<int*>(distances + t), shared_max_dists[t]);
}

__global__ void quantize_bvh8_distances_kernel(BVH8Node* nodes, float const* distances, unsigned int node_count) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < node_count) nodes[i].radius = __float2half_rn(__ldg(distances + i));
}

}  // namespace

void convert_binary_tree_to_bvh8(ConvertBinary2BVH8Params params, int device, cudaStream_t const& stream) {
  if (params.num_leaves == 0) return;
  if (params.num_leaves == 1) {  // a single cluster is the whole tree: no 8-wide node
    KORVEX_CUDA_CHECK(cudaMemsetAsync(params.leaf_parents, 0xFF, sizeof(unsigned), stream));
    KORVEX_CUDA_CHECK(cudaMemsetAsync(params.node_count, 0, sizeof(unsigned), stream));
    return;
  }
  if (!korvex::device_launch_limits(device).cooperative_launch) {
    throw std::runtime_error("Device does not support Cooperative Launch");
  }
  // No level is wider than the C - 1 internal binary nodes: blocks beyond those C - 1 threads would only wait
  // at the grid-wide barriers. A level no wider than one block is made by the first block alone on any grid,
  // so a small tree comes out as on the full grid.
  const unsigned grid =
      std::min(korvex::block_count(params.num_leaves - 1, kConversionBlockSize),
               korvex::one_wave_block_count(convert_binary_tree_to_bvh8_kernel, kConversionBlockSize, device));
  void* arguments[] = {&params};
  // A rejected launch is reported through the last error below.
  (void)cudaLaunchCooperativeKernel(convert_binary_tree_to_bvh8_kernel, dim3(grid), dim3(kConversionBlockSize),
                                    arguments, 0, stream);
  KORVEX_CUDA_CHECK(cudaGetLastError());
}

template <class T>
void compute_max_distances(BVH8Node* nodes, float const* geometry, unsigned int const* leaf_parents,
                           unsigned int const* node_parents, float* distances, unsigned int num_primitives,
                           unsigned int node_count, cudaStream_t const& stream) {
  if (node_count == 0) return;
  korvex::launch_kernel(compute_exact_max_distances_kernel<T>, korvex::block_count(num_primitives, kDistanceBlockSize),
                        kDistanceBlockSize, 0, stream, nodes, SoAView<T>{geometry, num_primitives}, leaf_parents,
                        node_parents, distances, num_primitives, node_count);
  KORVEX_CUDA_CHECK(cudaGetLastError());
  korvex::launch_kernel(quantize_bvh8_distances_kernel, korvex::block_count(node_count, kQuantizeBlockSize),
                        kQuantizeBlockSize, 0, stream, nodes, distances, node_count);
  KORVEX_CUDA_CHECK(cudaGetLastError());
}

template void compute_max_distances<Triangle>(BVH8Node*, float const*, unsigned int const*, unsigned int const*, float*,
                                              unsigned int, unsigned int, cudaStream_t const&);
template void compute_max_distances<PointNormal>(BVH8Node*, float const*, unsigned int const*, unsigned int const*,
                                                 float*, unsigned int, unsigned int, cudaStream_t const&);
