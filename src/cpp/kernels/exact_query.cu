#include "kernels/exact_query.h"

#include <cuda_runtime.h>

#include <cstdint>

#include "launch.h"
#include "launch_config.h"
#include "query/boundary_term.h"
#include "query/depth_first_walk.h"
#include "query/ray_crossings.h"
#include "query/warp_lanes.h"
#include "utils.h"

namespace {

using korvex::kExactBlockSize;
using korvex::kFullMask;
using korvex::kWarpSize;
using korvex::query::Verdict;
constexpr unsigned kWarpsPerBlock = kExactBlockSize / kWarpSize;
using ExactStack = korvex::query::WarpStack<kExactStackEntries, false>;
using ExactLanes = korvex::query::WarpLanes<ExactStack, korvex::query::LeafIndices::in_place>;

/// One lane's query: the float point (for the boxes), its grid point (for the predicates) and whether it is
/// evaluable at all.
struct RayQuery {
  Vec3 q;
  GridPoint g;
  bool valid;
};

/// Signed crossings of each lane's ray `Direction`, through the tree with the warp (a surface of one cluster
/// has no nodes: its cluster alone). `complete` turns false when the stack ran out (a tree deeper than any the
/// build makes).
template <int Direction>
__device__ int warp_crossings(ExactQueryParams const& params, ExactLanes& lanes,
                              RayQuery const& query, bool& complete) {
  const korvex::query::SharedRayForms forms;
  korvex::query::RayCrossings<Direction, korvex::query::SharedRayForms> crossings(params, forms, query.q, query.g,
                                                                                  query.valid);
  if (params.num_nodes == 0) {
    const unsigned set = lanes.ballot(query.valid && crossings.cluster_verdict(lanes, 0) == Verdict::open);
    if (set != 0) crossings.near_cluster(lanes, 0, set);
  } else {
    complete = korvex::query::depth_first_walk(lanes, crossings, query.valid);
  }
  return crossings.crossings();
}

/// The warp's ray: the forced one, or the direction most of its lanes would choose.
__device__ int warp_ray_direction(ExactQueryParams const& params, RayQuery const& query) {
  if (params.ray_direction != kAutomaticRay) return params.ray_direction;
  const int preferred = query.valid ? shortest_ray(params.grid, query.q) : -1;
  int best = 0;
  int best_votes = -1;
  for (int d = 0; d < kRayDirections; ++d) {
    const int votes = __popc(__ballot_sync(kFullMask, preferred == d));
    if (votes > best_votes) best = d, best_votes = votes;
  }
  return best;
}

/// One wave of resident blocks of four warps; each warp takes batches of 32 consecutive entries of
/// query_order until none are left and writes each lane's winding number at its query's position.
__global__ void __launch_bounds__(kExactBlockSize) exact_winding_numbers_kernel(ExactQueryParams params) {
  __shared__ unsigned shared_stack[kWarpsPerBlock * kExactStackEntries];
  __shared__ __align__(32) BVH8Node node_copies[kWarpsPerBlock];
  const unsigned lane = threadIdx.x % kWarpSize;
  const unsigned warp = threadIdx.x / kWarpSize;
  // The whole stack is in shared memory.
  const ExactStack stack(shared_stack + warp * kExactStackEntries, nullptr, kExactStackEntries);
  for (;;) {
    unsigned base = 0;
    if (lane == 0) base = atomicAdd(params.work_counter, kWarpSize);
    base = __shfl_sync(kFullMask, base, 0);
    if (base >= params.num_queries) return;
    const std::uint64_t i = std::uint64_t(base) + lane;
    const bool has_query = i < params.num_queries;
    unsigned qi = 0;
    RayQuery query{{0.0f, 0.0f, 0.0f}, {0, 0, 0}, false};
    if (has_query) {
      qi = params.query_order[i];
      query.q = params.queries[qi];
      query.valid = is_evaluable(query.q);
      query.g = params.grid.snap_query(query.q);
    }
    ExactLanes lanes(lane, stack, {node_copies + warp, nullptr}, params.nodes, params.leaf_pointers);
    const float value = with_ray_direction(warp_ray_direction(params, query), [&](auto d) {
      constexpr int direction = decltype(d)::value;
      bool complete = true;
      const int crossings = warp_crossings<direction>(params, lanes, query, complete);
      // The boundary term: each lane walks the boundary tree alone.
      const double half_angles =
          query.valid ? korvex::query::boundary_half_angles<direction>(params.boundary, query.q, query.g) : 0.0;
      return exact_winding_number(crossings, half_angles, query.valid && complete);
    });
    if (has_query) params.out[qi] = value;
  }
}

}  // namespace

void compute_exact_winding_numbers_kernel(ExactQueryParams const& params, int device, cudaStream_t stream) {
  if (params.num_queries == 0) return;
  const unsigned zero = 0;
  KORVEX_CUDA_CHECK(cudaMemcpyAsync(params.work_counter, &zero, sizeof zero, cudaMemcpyHostToDevice, stream));
  // One wave of resident blocks; warps pull their work, so blocks do not map to queries.
  const unsigned grid = korvex::one_wave_block_count(exact_winding_numbers_kernel, kExactBlockSize, device);
  korvex::launch_kernel(exact_winding_numbers_kernel, dim3(grid), dim3(kExactBlockSize), 0, stream, params);
  KORVEX_CUDA_CHECK(cudaGetLastError());
}
