#include "kernels/closest_point_query.h"

#include <cuda_runtime.h>

#include <cstdint>

#include "exact_predicates.h"
#include "launch.h"
#include "launch_config.h"
#include "query/closest_point.h"
#include "query/nearest_first_walk.h"
#include "query/nearest_warp_lanes.h"
#include "query/warp_lanes.h"
#include "utils.h"

namespace {

using korvex::kClosestPointBlockSize;
using korvex::kClusterSize;
using korvex::kFullMask;
using korvex::kWarpSize;
constexpr unsigned kWarpsPerBlock = kClosestPointBlockSize / kWarpSize;
using NearestStack = korvex::query::WarpStack<kClosestPointStackEntries, false>;
using NearestLanes = korvex::query::NearestWarpLanes<NearestStack>;

/// One wave of resident blocks of four warps; each warp takes batches of 32 consecutive entries of
/// query_order until none are left and writes each lane's closest point at its query's position.
template <class T>
__global__ void __launch_bounds__(kClosestPointBlockSize) closest_points_kernel(ClosestPointParams<T> params) {
  __shared__ unsigned shared_stack[kWarpsPerBlock * kClosestPointStackEntries];
  __shared__ __align__(32) BVH8Node node_copies[kWarpsPerBlock];
  const unsigned lane = threadIdx.x % kWarpSize;
  const unsigned warp = threadIdx.x / kWarpSize;
  const NearestStack stack(shared_stack + warp * kClosestPointStackEntries, nullptr, kClosestPointStackEntries);
  const korvex::query::SharedNearestForms forms;
  for (;;) {
    unsigned base = 0;
    if (lane == 0) base = atomicAdd(params.work_counter, kWarpSize);
    base = __shfl_sync(kFullMask, base, 0);
    if (base >= params.num_queries) return;
    const std::uint64_t i = std::uint64_t(base) + lane;
    const bool has_query = i < params.num_queries;
    const unsigned qi = has_query ? params.query_order[i] : 0;
    const Vec3 q = has_query ? params.queries[qi] : Vec3{0.0f, 0.0f, 0.0f};
    const bool valid = has_query && is_evaluable(q);
    korvex::query::ClosestPoint<T, korvex::query::SharedNearestForms> kind(params.tree, forms, q);
    NearestLanes lanes(lane, stack, {node_copies + warp, nullptr}, params.tree.nodes, params.tree.leaf_pointers);
    bool complete = true;
    if (params.tree.num_primitives <= kClusterSize) {  // one cluster, no nodes
      const unsigned set = lanes.ballot(valid);
      if (set != 0) kind.near_cluster(lanes, 0, set);
    } else {
      complete = korvex::query::nearest_first_walk(lanes, kind, valid);
    }
    if (has_query) write_closest_point(params, qi, complete ? kind.nearest() : NO_INDEX);
  }
}

}  // namespace

template <class T>
void compute_closest_points_kernel(ClosestPointParams<T> const& params, int device, cudaStream_t stream) {
  if (params.num_queries == 0) return;
  const unsigned zero = 0;
  KORVEX_CUDA_CHECK(cudaMemcpyAsync(params.work_counter, &zero, sizeof zero, cudaMemcpyHostToDevice, stream));
  // One wave of resident blocks; warps pull their work, so blocks do not map to queries.
  const unsigned grid = korvex::one_wave_block_count(closest_points_kernel<T>, kClosestPointBlockSize, device);
  korvex::launch_kernel(closest_points_kernel<T>, dim3(grid), dim3(kClosestPointBlockSize), 0, stream, params);
  KORVEX_CUDA_CHECK(cudaGetLastError());
}

template void compute_closest_points_kernel<Triangle>(ClosestPointParams<Triangle> const&, int, cudaStream_t);
template void compute_closest_points_kernel<PointNormal>(ClosestPointParams<PointNormal> const&, int, cudaStream_t);
