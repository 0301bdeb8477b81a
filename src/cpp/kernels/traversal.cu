#include <cuda_runtime.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "device_buffer.h"
#include "kernels/traversal.h"
#include "kernels/traversal_rules.h"
#include "launch.h"
#include "launch_config.h"
#include "query/depth_first_walk.h"
#include "query/warp_lanes.h"
#include "query/winding_number.h"
#include "utils.h"

namespace {

using korvex::kFullMask;
using korvex::kSingleLeafBlockSize;
using korvex::kTraversalBlockSize;
using korvex::kWarpSize;
using korvex::kClusterSize;
using korvex::query::kSharedStackEntries;
using korvex::query::load_read_only;
using korvex::traversal_rules::QueryRules;

constexpr unsigned kWarpsPerBlock = kTraversalBlockSize / kWarpSize;
using TraversalStack = korvex::query::WarpStack<kSharedStackEntries>;

/// One wave of resident blocks of four warps; each warp takes batches of 32 consecutive entries of
/// query_order from work_counter until none are left, traverses the tree for them and writes each lane's
/// result at its query's position. stack_spill holds stack_capacity - 64 entries per warp when the capacity
/// exceeds the 64 shared entries.
template <class T>
__global__ void __launch_bounds__(kTraversalBlockSize)
    compute_winding_numbers_kernel(const Vec3* queries, const unsigned* query_order, const BVH8Node* nodes,
                                   const LeafPointers* leaf_pointers,
                                   const TailorCoefficientsF16* internal_coefficients,
                                   const TailorCoefficientsF16* leaf_coefficients, const AABB* leaf_aabbs,
                                   SoAView<T> geometry, unsigned num_queries, unsigned num_primitives, float* out,
                                   unsigned* work_counter, float beta_sq, float inv_epsilon, unsigned* stack_spill,
                                   unsigned stack_capacity) {
  __shared__ unsigned shared_stack[kWarpsPerBlock * kSharedStackEntries];
  __shared__ __align__(32) BVH8Node current_node_cache[kWarpsPerBlock];
  __shared__ __align__(64) TailorCoefficientsF16 current_tailor_coefficients_cache[kWarpsPerBlock];
  __shared__ LeafPointers shared_leaf_ptrs[kWarpsPerBlock];

  const unsigned lane = threadIdx.x % kWarpSize;
  const unsigned warp = threadIdx.x / kWarpSize;
  const std::uint64_t global_warp = std::uint64_t(blockIdx.x) * kWarpsPerBlock + warp;
  const std::uint64_t spill_per_warp = stack_capacity - kSharedStackEntries;
  const TraversalStack stack(shared_stack + warp * kSharedStackEntries,
                             stack_spill + global_warp * spill_per_warp, stack_capacity);
  const QueryRules<T> rules{
      {nodes, leaf_pointers, internal_coefficients, leaf_coefficients, leaf_aabbs, geometry, num_primitives},
      beta_sq,
      inv_epsilon,
      T::far_field_reach(inv_epsilon)};
  const korvex::query::SharedWindingForms forms;

  for (;;) {
    unsigned base = 0;
    if (lane == 0) base = atomicAdd(work_counter, kWarpSize);
    base = __shfl_sync(kFullMask, base, 0);
    if (base >= num_queries) return;

    const std::uint64_t i = std::uint64_t(base) + lane;
    unsigned qi = NO_INDEX;  // a lane without a query
    Vec3 q{0.0f, 0.0f, 0.0f};
    if (i < num_queries) {
      qi = __ldg(query_order + i);
      q = load_read_only(queries + qi);
    }
    korvex::query::WarpLanes<TraversalStack> lanes(lane, stack, {current_node_cache + warp, shared_leaf_ptrs + warp},
                                                   nodes, leaf_pointers);
    korvex::query::WindingNumber<T, korvex::query::PlainSum, korvex::query::SharedWindingForms> query(
        rules, forms, current_tailor_coefficients_cache + warp, q, {});
    const bool complete = korvex::query::depth_first_walk(lanes, query, qi != NO_INDEX);
    if (qi != NO_INDEX) out[qi] = complete ? query.total() : std::numeric_limits<float>::quiet_NaN();
  }
}

/// A surface of at most one cluster (N ≤ 32): the block stages it in shared memory and every thread sums all
/// of it, in index order, at one query.
template <class T>
__global__ void __launch_bounds__(kSingleLeafBlockSize)
    compute_winding_numbers_single_leaf_kernel(const Vec3* queries, const unsigned* query_order, SoAView<T> geometry,
                                               unsigned num_queries, unsigned num_primitives, float* out,
                                               float inv_epsilon) {
  __shared__ T shared_geometry[kClusterSize];
  const unsigned t = threadIdx.x;
  if (t < num_primitives) shared_geometry[t] = T::load(geometry, t, num_primitives);
  __syncthreads();
  const std::uint64_t i = std::uint64_t(blockIdx.x) * blockDim.x + t;
  if (i >= num_queries) return;
  const unsigned qi = __ldg(query_order + i);
  const Vec3 q = load_read_only(queries + qi);
  float sum = 0.0f;
  for (unsigned k = 0; k < num_primitives; ++k) sum = sum + shared_geometry[k].contributionToQuery(q, inv_epsilon);
  out[qi] = sum;
}

template <class T>
void launch_single_leaf(ComputeWindingNumbersParams<T> const& params, float inv_epsilon, cudaStream_t stream) {
  korvex::launch_kernel(compute_winding_numbers_single_leaf_kernel<T>,
                        dim3(korvex::block_count(params.num_queries, kSingleLeafBlockSize)), dim3(kSingleLeafBlockSize),
                        0, stream, params.queries, params.query_order, params.geometry, params.num_queries,
                        params.num_primitives, params.out, inv_epsilon);
  KORVEX_CUDA_CHECK(cudaGetLastError());
}

template <class T>
void launch_traversal(ComputeWindingNumbersParams<T> const& params, float inv_epsilon, int device,
                      cudaStream_t stream) {
  const unsigned zero = 0;
  KORVEX_CUDA_CHECK(cudaMemcpyAsync(params.work_counter, &zero, sizeof zero, cudaMemcpyHostToDevice, stream));

  // One wave of resident blocks; warps pull their work, so blocks do not map to queries.
  const unsigned grid = korvex::one_wave_block_count(compute_winding_numbers_kernel<T>, kTraversalBlockSize, device);

  const unsigned capacity = korvex::stack_capacity(korvex::cluster_count(params.num_primitives), kSharedStackEntries);
  DeviceBuffer<unsigned> stack_spill(std::size_t(grid) * kWarpsPerBlock * (capacity - kSharedStackEntries), stream);

  korvex::launch_kernel(compute_winding_numbers_kernel<T>, dim3(grid), dim3(kTraversalBlockSize), 0, stream,
                        params.queries, params.query_order, params.nodes, params.leaf_pointers,
                        params.internal_coefficients, params.leaf_coefficients, params.leaf_aabbs, params.geometry,
                        params.num_queries, params.num_primitives, params.out, params.work_counter,
                        params.beta * params.beta, inv_epsilon, stack_spill.get(), capacity);
  KORVEX_CUDA_CHECK(cudaGetLastError());
}

}  // namespace

template <class T>
void launch_traversal_kernels(ComputeWindingNumbersParams<T> const& params, int device, cudaStream_t const& stream) {
  if (params.num_queries == 0) return;
  const float inv_epsilon = 1.0f / params.epsilon;
  if (params.num_primitives <= kClusterSize) {
    launch_single_leaf(params, inv_epsilon, stream);
  } else {
    launch_traversal(params, inv_epsilon, device, stream);
  }
}

template void launch_traversal_kernels<Triangle>(ComputeWindingNumbersParams<Triangle> const&, int,
                                                 cudaStream_t const&);
template void launch_traversal_kernels<PointNormal>(ComputeWindingNumbersParams<PointNormal> const&, int,
                                                    cudaStream_t const&);
