#pragma once
// Exact winding numbers: every query sums the contribution of every primitive, in index order, with Kahan
// compensation. The reference the tree evaluation is judged by.
#include <cuda_runtime.h>

#include "vec3.h"

/// Threads per block; each block stages this many primitives per tile in shared memory.
inline constexpr unsigned BRUTE_FORCE_BLOCK_SIZE = 256;

/// Blocks of BRUTE_FORCE_BLOCK_SIZE threads covering num_queries threads: ⌈Q/256⌉, without the wrap-around
/// of Q + 255 for Q close to 2^32.
__host__ __device__ constexpr unsigned brute_force_block_count(unsigned num_queries) {
  return num_queries / BRUTE_FORCE_BLOCK_SIZE + (num_queries % BRUTE_FORCE_BLOCK_SIZE != 0 ? 1u : 0u);
}

/// Queues on `stream` the exact winding numbers of the num_primitives primitives of type T (Triangle or
/// PointNormal) in the structure-of-arrays buffer `geometry` at the num_queries points `queries`:
/// out[i] for queries[i]. epsilon is the point kernel's smoothing scale (ignored by triangles). Returns
/// without waiting; nothing runs when num_queries is 0. Runs on the native CPU engine when the build has it
/// and it is selected (see query_engine.h), otherwise launches the kernel; a launch failure is reported, not
/// thrown.
template <class T>
void compute_brute_force(const Vec3* queries, const float* geometry, unsigned num_queries, unsigned num_primitives,
                         float* out, float epsilon, cudaStream_t stream);

/// The same with the device kernel, whatever engine is selected.
template <class T>
void launch_brute_force_kernel(const Vec3* queries, const float* geometry, unsigned num_queries,
                               unsigned num_primitives, float* out, float epsilon, cudaStream_t stream);
