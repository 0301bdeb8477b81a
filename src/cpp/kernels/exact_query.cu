#include "kernels/exact_query.h"

#include <cuda_runtime.h>

#include <cstdint>

#include "launch.h"
#include "launch_config.h"
#include "utils.h"

namespace {

using korvex::kExactBlockSize;
using korvex::kFullMask;
using korvex::kWarpSize;
using korvex::kClusterSize;
constexpr unsigned kSlotsPerNode = kBvh8Slots;
constexpr unsigned kWarpsPerBlock = kExactBlockSize / kWarpSize;

/// One lane's query: the float point (for the boxes), its grid point (for the predicates) and whether it is
/// evaluable at all.
struct RayQuery {
  Vec3 q;
  GridPoint g;
  bool valid;
};

/// The warp's walk along the ray `Direction` (the same for all lanes).
template <int Direction>
class WarpRayWalk {
 public:
  __device__ WarpRayWalk(ExactQueryParams const& params, unsigned lane, RayQuery const& query)
      : params_(params), lane_(lane), query_(query) {}

  /// Signed crossings of each lane's ray, depth first with the warp: a node is expanded when any lane's ray
  /// may meet its box. Only lane 0 touches the stack. `complete` turns false when the stack ran out (a tree
  /// deeper than any the build makes).
  __device__ int crossings(unsigned* stack, bool& complete) const {
    if (params_.num_nodes == 0) {
      const unsigned lanes = lanes_hitting_cluster(0, query_.valid);
      return lanes != 0 ? cluster_crossings(0, lanes) : 0;
    }
    int crossings = 0;
    unsigned stack_size = 1;
    if (lane_ == 0) stack[0] = 0;
    while (stack_size > 0) {
      --stack_size;
      unsigned n = 0;
      if (lane_ == 0) n = stack[stack_size];
      n = __shfl_sync(kFullMask, n, 0);
      const BVH8Node node = params_.nodes[n];
      const bool hit = query_.valid && ray_may_hit_box<Direction>(query_.q, params_.node_boxes[n]);
      if (!__any_sync(kFullMask, hit)) continue;
      unsigned next_internal = node.child_base;
      for (unsigned k = 0; k < kSlotsPerNode; ++k) {
        const ChildType kind = node.getChildMeta(k);
        if (kind == ChildType::Empty) continue;
        if (kind == ChildType::Leaf) {
          const unsigned j = params_.leaf_pointers[n].leaf_index[k];
          const unsigned lanes = lanes_hitting_cluster(j, hit);
          if (lanes != 0) crossings += cluster_crossings(j, lanes);
          continue;
        }
        if (stack_size < kExactStackEntries) {
          if (lane_ == 0) stack[stack_size] = next_internal;
          ++stack_size;
        } else {
          complete = false;
        }
        ++next_internal;
      }
    }
    return crossings;
  }

  /// Each lane's weighted sum of fan half angles over every boundary edge; the warp stages the edges in
  /// tiles of 32 (`tile` is the warp's shared space for one tile).
  __device__ double boundary_half_angles(BoundaryEdge* tile) const {
    double sum = 0.0;
    for (unsigned long long base = 0; base < params_.num_edges; base += kWarpSize) {
      const unsigned first = static_cast<unsigned>(base);
      __syncwarp();
      if (first + lane_ < params_.num_edges) tile[lane_] = params_.edges[first + lane_];
      __syncwarp();
      const unsigned in_tile = min(kWarpSize, params_.num_edges - first);
      if (!query_.valid) continue;
      for (unsigned k = 0; k < in_tile; ++k) sum += edge_half_angle<Direction>(tile[k], query_.g);
    }
    return sum;
  }

 private:
  /// The lanes whose rays may meet leaf cluster j, among those that met its parent.
  __device__ unsigned lanes_hitting_cluster(unsigned j, bool parent_hit) const {
    return __ballot_sync(kFullMask, parent_hit && ray_may_hit_box<Direction>(query_.q, params_.cluster_boxes[j]));
  }

  /// This lane's crossings with cluster j, for the lanes in `lanes`: lane l holds triangle 32j + l, and for
  /// each lane t of the set the warp tests its triangles against t's ray and counts the signs by ballot.
  __device__ int cluster_crossings(unsigned j, unsigned lanes) const {
    const unsigned index = j * kClusterSize + lane_;
    const bool holds_triangle = index < params_.num_triangles;
    GridTriangle triangle{};
    if (holds_triangle) triangle = params_.triangles[index];
    int mine = 0;
    while (lanes != 0) {
      const unsigned t = __ffs(lanes) - 1;
      lanes &= lanes - 1;
      const GridPoint g{__shfl_sync(kFullMask, query_.g.x, t), __shfl_sync(kFullMask, query_.g.y, t),
                        __shfl_sync(kFullMask, query_.g.z, t)};
      const int c = holds_triangle ? triangle_crossing<Direction>(triangle, g) : 0;
      const int total = __popc(__ballot_sync(kFullMask, c > 0)) - __popc(__ballot_sync(kFullMask, c < 0));
      if (lane_ == t) mine += total;
    }
    return mine;
  }

  ExactQueryParams const& params_;
  unsigned lane_;
  RayQuery const& query_;
};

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
  __shared__ BoundaryEdge edge_tiles[kWarpsPerBlock * kWarpSize];
  const unsigned lane = threadIdx.x % kWarpSize;
  const unsigned warp = threadIdx.x / kWarpSize;
  unsigned* stack = shared_stack + warp * kExactStackEntries;
  BoundaryEdge* tile = edge_tiles + warp * kWarpSize;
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
    const float value = with_ray_direction(warp_ray_direction(params, query), [&](auto d) {
      const WarpRayWalk<decltype(d)::value> walk(params, lane, query);
      bool complete = true;
      const int crossings = walk.crossings(stack, complete);
      return exact_winding_number(crossings, walk.boundary_half_angles(tile), query.valid && complete);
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
