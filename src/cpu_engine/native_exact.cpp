// The native engine's exact queries: the runner of the ray walk (query/depth_first_walk.h with the kind of
// query/ray_crossings.h) with one lane per query, all cores at once, with the same predicates as the kernel, so
// both give the same crossing counts for the same ray. A node's eight child boxes are tested at once, and a
// cluster's 32 triangles are screened by their grid bounds at once, in 8-wide vectors (the side structure of
// child_bounds.h); the boundary term walks the boundary tree (query/boundary_term.h) as the kernel's lanes do,
// with a near leaf's edges four at a time (near_edges_avx2.h).
// On a closed surface, queries in an empty cell (empty_cells.h) take their region's value without a walk. Queries run in the caller's order: the
// tree stays in the caches, while gathering sorted queries would not.
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "cpu_engine/child_bounds.h"
#include "cpu_engine/native_engine.h"
#include "cpu_engine/near_edges_avx2.h"
#include "cpu_host/host_parallel.h"
#include "kernels/exact_query.h"
#include "query/boundary_term.h"
#include "query/depth_first_walk.h"
#include "query/one_lane.h"
#include "query/ray_crossings.h"

namespace {

using korvex::kClusterSize;

using Floats8 = float __attribute__((vector_size(32)));
using Ints8 = int __attribute__((vector_size(32)));

template <class V, class T>
V load8(const T* values) {
  V v;
  std::memcpy(&v, values, sizeof v);
  return v;
}

/// Bit k set when lane k of the comparison mask is true.
unsigned lane_bits(Ints8 mask) {
#if defined(__AVX__)
  return static_cast<unsigned>(_mm256_movemask_ps(reinterpret_cast<__m256>(mask)));
#else
  unsigned bits = 0;
  for (int k = 0; k < 8; ++k) bits |= (mask[k] != 0 ? 1u : 0u) << k;
  return bits;
#endif
}

/// Lanes where the ray `Direction` from q passes the interval tests of [lo, hi] (one 8-wide slice of boxes
/// or bounds): inside on the two transverse axes, and not entirely behind the ray's start on its own axis.
template <int Direction>
unsigned passing_lanes(const float q[3], Floats8 const lo[3], Floats8 const hi[3]) {
  constexpr int axis = Direction / 2;
  Ints8 pass = (Ints8)(q[axis] >= lo[axis]);
  if constexpr (Direction % 2 == 1) pass = (Ints8)(q[axis] <= hi[axis]);
  for (int other = 0; other < 3; ++other) {
    if (other == axis) continue;
    pass &= (Ints8)(q[other] >= lo[other]) & (Ints8)(q[other] <= hi[other]);
  }
  return lane_bits(pass);
}

/// The ray kind's forms for one lane: a node's eight child boxes, and a cluster's 32 triangles by their grid
/// bounds, screened in 8-wide vectors before the exact predicates.
struct NativeRayForms {
  korvex::cpu_engine::ClusterBounds const* cluster_bounds;

  template <int Direction>
  unsigned child_hits(korvex::cpu_engine::ChildBoxes const& boxes, Vec3 const& q_point) const {
    const float q[3] = {q_point.x, q_point.y, q_point.z};
    const Floats8 lo[3] = {load8<Floats8>(boxes.lo[0]), load8<Floats8>(boxes.lo[1]), load8<Floats8>(boxes.lo[2])};
    const Floats8 hi[3] = {load8<Floats8>(boxes.hi[0]), load8<Floats8>(boxes.hi[1]), load8<Floats8>(boxes.hi[2])};
    return passing_lanes<Direction>(q, lo, hi);
  }

  template <int Direction, class Lanes, class Add>
  void cluster_crossings(Lanes const&, ExactQueryParams const& params, unsigned j, unsigned, GridPoint const& g,
                         Add&& add) const {
    // Rounding is monotone and the bounds are floats exactly, so these compare with them as g does.
    const float rounded[3] = {static_cast<float>(g.x), static_cast<float>(g.y), static_cast<float>(g.z)};
    korvex::cpu_engine::ClusterBounds const& bounds = cluster_bounds[j];
    unsigned candidates = 0;
    for (unsigned slice = 0; slice < kClusterSize; slice += 8) {
      const Floats8 lo[3] = {load8<Floats8>(bounds.lo[0] + slice), load8<Floats8>(bounds.lo[1] + slice),
                             load8<Floats8>(bounds.lo[2] + slice)};
      const Floats8 hi[3] = {load8<Floats8>(bounds.hi[0] + slice), load8<Floats8>(bounds.hi[1] + slice),
                             load8<Floats8>(bounds.hi[2] + slice)};
      candidates |= passing_lanes<Direction>(rounded, lo, hi) << slice;
    }
    int crossings = 0;
    while (candidates != 0) {
      const unsigned l = static_cast<unsigned>(std::countr_zero(candidates));
      candidates &= candidates - 1;
      crossings += triangle_crossing<Direction>(params.triangles[j * kClusterSize + l], g);
    }
    add(crossings);
  }
};

/// What every query of a call shares: the parameters, the side structure and the form of the near edges.
struct ExactCall {
  ExactQueryParams const& params;
  korvex::cpu_engine::ChildBounds const& bounds;
  korvex::cpu_engine::NearEdgesInLanes near_edges;
};

/// Signed crossings of the ray `Direction` from q through the tree, one lane's walk (a surface of one cluster
/// has no nodes: its cluster alone); `complete` turns false when the stack ran out.
template <int Direction>
int crossings(ExactCall const& call, Vec3 const& q, GridPoint const& g, unsigned* stack, bool& complete) {
  const NativeRayForms forms{call.bounds.cluster_bounds.data()};
  korvex::query::RayCrossings<Direction, NativeRayForms> query(call.params, forms, q, g, true);
  korvex::query::OneLane<korvex::cpu_engine::ChildBoxes> lanes(call.params.nodes, call.bounds.boxes.data(), stack,
                                                               kExactStackEntries);
  if (call.params.num_nodes == 0) {
    if (query.cluster_verdict(lanes, 0) == korvex::query::Verdict::open) query.near_cluster(lanes, 0, 1u);
  } else {
    complete = korvex::query::depth_first_walk(lanes, query, true);
  }
  return query.crossings();
}

float exact_at(ExactCall const& call, Vec3 const& q, unsigned* stack) {
  ExactQueryParams const& params = call.params;
  if (!is_evaluable(q)) return exact_winding_number(0, 0.0, false);
  if (params.empty_cells != nullptr) {
    // A closed surface has no boundary term: the walk would give this count and no half angles.
    const std::int16_t region = params.empty_cells->value_at(params.grid, q);
    if (region != korvex::EmptyCells::kNearSurface) return exact_winding_number(region, 0.0, true);
  }
  const int direction = params.ray_direction == kAutomaticRay ? shortest_ray(params.grid, q) : params.ray_direction;
  const GridPoint g = params.grid.snap_query(q);
  return with_ray_direction(direction, [&](auto d) {
    constexpr int kDirection = decltype(d)::value;
    bool complete = true;
    const int count = crossings<kDirection>(call, q, g, stack, complete);
    return exact_winding_number(count, korvex::query::boundary_half_angles<kDirection>(params.boundary, q, g, call.near_edges),
                                complete);
  });
}

}  // namespace

void korvex::cpu_engine::compute_exact_winding_numbers(ExactQueryParams const& params) {
  // The backend's side structure; a caller without one (a test) gets one gathered for this call.
  ChildBounds gathered;
  if (params.child_bounds == nullptr) add_ray_bounds(gathered, params);
  const ExactCall call{params, params.child_bounds != nullptr ? *params.child_bounds : gathered,
                       {avx2_near_edges_available()}};
  std::vector<unsigned> stacks(std::size_t(worker_count()) * kExactStackEntries);
  for_each_chunk(params.num_queries, [&](std::size_t begin, std::size_t end, unsigned worker) {
    unsigned* stack = stacks.data() + std::size_t(worker) * kExactStackEntries;
    for (std::size_t i = begin; i < end; ++i) {
      const unsigned qi = params.query_order != nullptr ? params.query_order[i] : static_cast<unsigned>(i);
      params.out[qi] = exact_at(call, params.queries[qi], stack);
    }
  });
}
