// The native engine's exact queries: each query walks the tree on its own, all cores at once, with the
// same predicates as the kernel, so both give the same crossing counts for the same ray. A node's eight child
// boxes are tested at once, and a cluster's 32 triangles are screened by their grid bounds at once, in 8-wide
// vectors, and with AVX2 the boundary term takes eight edges at a time. On a closed surface, queries in an
// empty cell (empty_cells.h) take their region's value without a walk. Queries run in the caller's order: the
// tree stays in the caches, while gathering sorted queries would not.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "cpu_engine/boundary_term_avx2.h"
#include "cpu_engine/native_engine.h"
#include "cpu_host/host_parallel.h"
#include "kernels/exact_query.h"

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

/// Bit k set when slot k of the node holds an internal child (kind 1, or the never-written 3, which the
/// walks treat as internal): the low bits of the slots' 2-bit kinds, gathered.
unsigned internal_slots(BVH8Node const& node) {
  unsigned bits = node.child_meta & 0x5555u;
  bits = (bits | (bits >> 1)) & 0x3333u;
  bits = (bits | (bits >> 2)) & 0x0F0Fu;
  return (bits | (bits >> 4)) & 0x00FFu;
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

/// One query's walk along the ray `Direction`.
template <int Direction>
class RayWalk {
 public:
  RayWalk(ExactQueryParams const& params, Vec3 const& q)
      : params_(params),
        q_(q),
        g_(params.grid.snap_query(q)),
        // Rounding is monotone and the bounds are floats exactly, so these compare with them as g_ does.
        rounded_{static_cast<float>(g_.x), static_cast<float>(g_.y), static_cast<float>(g_.z)} {}

  /// Signed crossings through the tree, depth first; `complete` turns false when the stack ran out.
  int crossings(bool& complete) const {
    if (params_.num_nodes == 0) {
      return ray_may_hit_box<Direction>(q_, params_.cluster_boxes[0]) ? cluster_crossings(0) : 0;
    }
    if (!ray_may_hit_box<Direction>(q_, params_.node_boxes[0])) return 0;
    std::array<unsigned, kExactStackEntries> stack;
    unsigned stack_size = 1;
    stack[0] = 0;
    int crossings = 0;
    while (stack_size > 0) {
      const unsigned n = stack[--stack_size];
      const BVH8Node& node = params_.nodes[n];
      // Empty slots have inverted boxes and are never hit.
      const unsigned hits = child_hits(params_.child_boxes[n]);
      const unsigned internal = internal_slots(node);
      for (unsigned leaves = hits & ~internal; leaves != 0; leaves &= leaves - 1) {
        crossings += cluster_crossings(params_.leaf_pointers[n].leaf_index[std::countr_zero(leaves)]);
      }
      for (unsigned inner = hits & internal; inner != 0; inner &= inner - 1) {
        if (stack_size < kExactStackEntries) {
          const unsigned before = internal & ((1u << std::countr_zero(inner)) - 1u);
          stack[stack_size++] = node.child_base + static_cast<unsigned>(std::popcount(before));
        } else {
          complete = false;
        }
      }
    }
    return crossings;
  }

  /// With `lanes` (the AVX2 form is available), queries near enough to the surface for exact double
  /// determinants take eight edges at a time.
  double boundary_half_angles([[maybe_unused]] korvex::cpu_engine::BoundaryEdgeLanes const* lanes) const {
#if defined(__x86_64__)
    if (lanes != nullptr && near_enough_for_lanes())
      return korvex::cpu_engine::avx2_boundary_half_angles(*lanes, Direction, g_);
#endif
    double sum = 0.0;
    for (unsigned e = 0; e < params_.num_edges; ++e) sum += edge_half_angle<Direction>(params_.edges[e], g_);
    return sum;
  }

 private:
  bool near_enough_for_lanes() const {
    const auto within = [](std::int64_t c) {
      return c >= -korvex::cpu_engine::kLaneQueryLimit && c <= korvex::cpu_engine::kLaneQueryLimit;
    };
    return within(g_.x) && within(g_.y) && within(g_.z);
  }

  unsigned child_hits(ChildBoxes const& boxes) const {
    const float q[3] = {q_.x, q_.y, q_.z};
    const Floats8 lo[3] = {load8<Floats8>(boxes.lo[0]), load8<Floats8>(boxes.lo[1]), load8<Floats8>(boxes.lo[2])};
    const Floats8 hi[3] = {load8<Floats8>(boxes.hi[0]), load8<Floats8>(boxes.hi[1]), load8<Floats8>(boxes.hi[2])};
    return passing_lanes<Direction>(q, lo, hi);
  }

  int cluster_crossings(unsigned j) const {
    ClusterBounds const& bounds = params_.cluster_bounds[j];
    unsigned candidates = 0;
    for (unsigned slice = 0; slice < kClusterSize; slice += 8) {
      const Floats8 lo[3] = {load8<Floats8>(bounds.lo[0] + slice), load8<Floats8>(bounds.lo[1] + slice),
                             load8<Floats8>(bounds.lo[2] + slice)};
      const Floats8 hi[3] = {load8<Floats8>(bounds.hi[0] + slice), load8<Floats8>(bounds.hi[1] + slice),
                             load8<Floats8>(bounds.hi[2] + slice)};
      candidates |= passing_lanes<Direction>(rounded_, lo, hi) << slice;
    }
    int crossings = 0;
    while (candidates != 0) {
      const unsigned l = static_cast<unsigned>(std::countr_zero(candidates));
      candidates &= candidates - 1;
      crossings += triangle_crossing<Direction>(params_.triangles[j * kClusterSize + l], g_);
    }
    return crossings;
  }

  ExactQueryParams const& params_;
  Vec3 q_;
  GridPoint g_;
  float rounded_[3];
};

float exact_at(ExactQueryParams const& params, korvex::cpu_engine::BoundaryEdgeLanes const* lanes, Vec3 const& q) {
  if (!is_evaluable(q)) return exact_winding_number(0, 0.0, false);
  if (params.empty_cells != nullptr) {
    // A closed surface has no boundary term: the walk would give this count and no half angles.
    const std::int16_t region = params.empty_cells->value_at(params.grid, q);
    if (region != korvex::EmptyCells::kNearSurface) return exact_winding_number(region, 0.0, true);
  }
  const int direction = params.ray_direction == kAutomaticRay ? shortest_ray(params.grid, q) : params.ray_direction;
  return with_ray_direction(direction, [&](auto d) {
    const RayWalk<decltype(d)::value> walk(params, q);
    bool complete = true;
    const int crossings = walk.crossings(complete);
    return exact_winding_number(crossings, walk.boundary_half_angles(lanes), complete);
  });
}

}  // namespace

void korvex::cpu_engine::compute_exact_winding_numbers(ExactQueryParams const& params) {
  const bool vectorized = params.num_edges > 0 && avx2_boundary_term_available();
  const BoundaryEdgeLanes lanes(params.edges, vectorized ? params.num_edges : 0);
  for_each_chunk(params.num_queries, [&](std::size_t begin, std::size_t end, unsigned) {
    for (std::size_t i = begin; i < end; ++i) {
      const unsigned qi = params.query_order != nullptr ? params.query_order[i] : static_cast<unsigned>(i);
      params.out[qi] = exact_at(params, vectorized ? &lanes : nullptr, params.queries[qi]);
    }
  });
}
