// The native CPU path of exact queries: each query walks the tree on its own, all cores at once, with the
// same predicates and boxes as the kernel, so both give the same crossing counts for the same ray. Queries
// run in the caller's order: the tree stays in the caches, while gathering sorted queries would not.
#if defined(KORVEX_DEVICE_CPU)
#include <algorithm>
#include <array>
#include <cstdint>

#include "kernels/exact_query.h"

namespace {

constexpr unsigned kClusterSize = 32;
constexpr unsigned kSlotsPerNode = 8;

/// One query's walk along the ray `Direction`.
template <int Direction>
class RayWalk {
 public:
  RayWalk(ExactQueryParams const& params, Vec3 const& q)
      : params_(params), q_(q), g_(params.grid.snap_query(q)) {}

  /// Signed crossings through the tree, depth first; `complete` turns false when the stack ran out.
  int crossings(bool& complete) const {
    if (params_.num_nodes == 0) return cluster_crossings(0);
    std::array<unsigned, kExactStackEntries> stack;
    unsigned stack_size = 1;
    stack[0] = 0;
    int crossings = 0;
    while (stack_size > 0) {
      const unsigned n = stack[--stack_size];
      const BVH8Node& node = params_.nodes[n];
      if (!ray_may_hit_box<Direction>(q_, params_.node_boxes[n])) continue;
      unsigned next_internal = node.child_base;
      for (unsigned k = 0; k < kSlotsPerNode; ++k) {
        const ChildType kind = node.getChildMeta(k);
        if (kind == ChildType::Empty) continue;
        if (kind == ChildType::Leaf) {
          crossings += cluster_crossings(params_.leaf_pointers[n].leaf_index[k]);
          continue;
        }
        if (stack_size < kExactStackEntries) {
          stack[stack_size++] = next_internal;
        } else {
          complete = false;
        }
        ++next_internal;
      }
    }
    return crossings;
  }

  double boundary_half_angles() const {
    double sum = 0.0;
    for (unsigned e = 0; e < params_.num_edges; ++e) sum += edge_half_angle<Direction>(params_.edges[e], g_);
    return sum;
  }

 private:
  int cluster_crossings(unsigned j) const {
    if (!ray_may_hit_box<Direction>(q_, params_.cluster_boxes[j])) return 0;
    const unsigned first = j * kClusterSize;
    const unsigned last = std::min(first + kClusterSize, params_.num_triangles);
    int crossings = 0;
    for (unsigned t = first; t < last; ++t) crossings += triangle_crossing<Direction>(params_.triangles[t], g_);
    return crossings;
  }

  ExactQueryParams const& params_;
  Vec3 q_;
  GridPoint g_;
};

float exact_at(ExactQueryParams const& params, Vec3 const& q) {
  if (!is_evaluable(q)) return exact_winding_number(0, 0.0, false);
  const int direction = params.ray_direction == kAutomaticRay ? shortest_ray(params.grid, q) : params.ray_direction;
  return with_ray_direction(direction, [&](auto d) {
    const RayWalk<decltype(d)::value> walk(params, q);
    bool complete = true;
    const int crossings = walk.crossings(complete);
    return exact_winding_number(crossings, walk.boundary_half_angles(), complete);
  });
}

}  // namespace

void compute_exact_winding_numbers_native(ExactQueryParams const& params) {
  const auto n = static_cast<std::int64_t>(params.num_queries);
#pragma omp parallel for schedule(dynamic, 64)
  for (std::int64_t i = 0; i < n; ++i) {
    const unsigned qi = params.query_order != nullptr ? params.query_order[i] : static_cast<unsigned>(i);
    params.out[qi] = exact_at(params, params.queries[qi]);
  }
}
#endif
