// The native CPU path of exact queries: each query walks the tree on its own, all cores at once, with the
// same predicates and boxes as the kernel, so both give the same crossing counts.
#if defined(KORVEX_DEVICE_CPU)
#include <algorithm>
#include <array>
#include <cstdint>

#include "kernels/exact_query.h"

namespace {

constexpr unsigned kClusterSize = 32;
constexpr unsigned kSlotsPerNode = 8;

bool may_hit(ExactQueryParams const& params, Vec3 const& q, Vec3_f16 const& lo, Vec3_f16 const& hi) {
  return ray_may_hit_box(q, Vec3::from_f16(lo), Vec3::from_f16(hi), params.grid.culling_margin());
}

int cluster_crossings(ExactQueryParams const& params, unsigned j, Vec3 const& q, GridPoint const& g) {
  const AABB& box = params.leaf_aabbs[j];
  if (!may_hit(params, q, box.bounds_min, box.bounds_max)) return 0;
  const unsigned first = j * kClusterSize;
  const unsigned last = std::min(first + kClusterSize, params.num_triangles);
  int crossings = 0;
  for (unsigned t = first; t < last; ++t) {
    const GridTriangle& triangle = params.triangles[t];
    crossings += ray_crossing(triangle.vertex(0), triangle.vertex(1), triangle.vertex(2), g);
  }
  return crossings;
}

// Signed crossings of the query's ray, depth first; `complete` turns false when the stack ran out.
int ray_crossings(ExactQueryParams const& params, Vec3 const& q, GridPoint const& g, bool& complete) {
  if (params.num_nodes == 0) return cluster_crossings(params, 0, q, g);
  std::array<unsigned, kExactStackEntries> stack;
  unsigned stack_size = 1;
  stack[0] = 0;
  int crossings = 0;
  while (stack_size > 0) {
    const unsigned n = stack[--stack_size];
    const BVH8Node& node = params.nodes[n];
    if (!may_hit(params, q, node.bounds_min, node.bounds_max)) continue;
    unsigned next_internal = node.child_base;
    for (unsigned k = 0; k < kSlotsPerNode; ++k) {
      const ChildType kind = node.getChildMeta(k);
      if (kind == ChildType::Empty) continue;
      if (kind == ChildType::Leaf) {
        crossings += cluster_crossings(params, params.leaf_pointers[n].leaf_index[k], q, g);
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

double boundary_half_angles(ExactQueryParams const& params, GridPoint const& g) {
  double sum = 0.0;
  for (unsigned e = 0; e < params.num_edges; ++e) {
    const BoundaryEdge& edge = params.edges[e];
    sum += double(edge.weight) * fan_half_angle(edge.start(), edge.end(), g);
  }
  return sum;
}

}  // namespace

void compute_exact_winding_numbers_native(ExactQueryParams const& params) {
  const auto n = static_cast<std::int64_t>(params.num_queries);
#pragma omp parallel for schedule(dynamic, 64)
  for (std::int64_t i = 0; i < n; ++i) {
    const unsigned qi = params.query_order[i];
    const Vec3 q = params.queries[qi];
    const bool valid = is_evaluable(q);
    bool complete = true;
    int crossings = 0;
    double half_angles = 0.0;
    if (valid) {
      const GridPoint g = params.grid.snap_query(q);
      crossings = ray_crossings(params, q, g, complete);
      half_angles = boundary_half_angles(params, g);
    }
    params.out[qi] = exact_winding_number(crossings, half_angles, valid && complete);
  }
}
#endif
