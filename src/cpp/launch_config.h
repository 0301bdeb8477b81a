#pragma once
// Launch configuration of every kernel: warp constants, threads per block, and the grid sizes derived from
// them. Kernels read the block sizes in __launch_bounds__ and in their shared-memory layouts, launchers in
// their grids, and scripts/kernel_resources.py in its occupancy figures (it reads the "kernels:" comment
// above each block size, so keep every kernel's name there).
#include <cuda_runtime.h>

#include <cstdint>

#include "utils.h"

namespace korvex {

inline constexpr unsigned kWarpSize = 32;
/// Every lane of a warp, for the *_sync collectives.
inline constexpr unsigned kFullMask = 0xFFFFFFFFu;

// Threads per block, each with the kernels launched with it.
/// kernels: compute_winding_numbers_kernel
inline constexpr unsigned kTraversalBlockSize = 128;
/// kernels: compute_winding_numbers_single_leaf_kernel
inline constexpr unsigned kSingleLeafBlockSize = 256;
/// kernels: exact_winding_numbers_kernel
inline constexpr unsigned kExactBlockSize = 128;
/// kernels: closest_points_kernel
inline constexpr unsigned kClosestPointBlockSize = 128;
/// kernels: compute_winding_numbers_brute_force_kernel (each block stages this many primitives per tile)
inline constexpr unsigned kBruteForceBlockSize = 256;
/// kernels: gather_triangles_kernel
inline constexpr unsigned kMeshGatherBlockSize = 256;
/// kernels: gather_triangles_aos_to_soa_kernel, gather_point_normals_soa_kernel, build_binary_topology_kernel,
///          populate_binary_tree_aabb_and_leaf_coefficients_kernel
inline constexpr unsigned kTreeBuildBlockSize = 256;
/// kernels: convert_binary_tree_to_bvh8_kernel (its block scan is sized for it)
inline constexpr unsigned kConversionBlockSize = 256;
/// kernels: compute_exact_max_distances_kernel (one shared maximum per thread for the top nodes)
inline constexpr unsigned kDistanceBlockSize = 128;
/// kernels: quantize_bvh8_distances_kernel
inline constexpr unsigned kQuantizeBlockSize = 256;
/// kernels: compute_internal_tailor_coefficients_m2m_kernel
inline constexpr unsigned kM2MBlockSize = 256;
/// kernels: winding_gradients_kernel
inline constexpr unsigned kGradientBlockSize = 128;
/// kernels: single_leaf_gradients_kernel
inline constexpr unsigned kSingleLeafGradientBlockSize = 256;

/// ⌈threads / block_size⌉: blocks of block_size threads covering `threads` threads, computed without the
/// wrap-around of threads + block_size - 1. The count must fit a grid dimension (below 2^32 blocks).
__host__ __device__ constexpr unsigned block_count(std::uint64_t threads, unsigned block_size) {
  return static_cast<unsigned>(threads / block_size + (threads % block_size != 0 ? 1u : 0u));
}

/// What launchers need of a device, read once per device (cudaGetDeviceProperties is slow on a GPU).
struct DeviceLaunchLimits {
  unsigned multiprocessor_count = 0;
  bool cooperative_launch = false;
};

/// The launch limits of `device`. A failed read is reported and gives zero multiprocessors and no
/// cooperative launch (so the launch that follows fails and is reported); it is read again next time.
DeviceLaunchLimits device_launch_limits(int device);

/// Blocks of one wave of `kernel` launched with block_size threads and no dynamic shared memory: as many as
/// all multiprocessors of `device` hold at once. For kernels whose warps pull their work (any grid size
/// works) or that synchronize the whole grid (cooperative launch). A failure is reported and gives 0.
template <class Kernel>
unsigned one_wave_block_count(Kernel kernel, unsigned block_size, int device) {
  int blocks_per_multiprocessor = 0;
  KORVEX_CUDA_CHECK(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(
      &blocks_per_multiprocessor, kernel, static_cast<int>(block_size), 0, cudaOccupancyDefault));
  return device_launch_limits(device).multiprocessor_count * static_cast<unsigned>(blocks_per_multiprocessor);
}

}  // namespace korvex
