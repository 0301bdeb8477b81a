// compute_winding_gradients on the host's cores: the kernel's walk (query/depth_first_walk.h) with one lane per
// query and the gradient kind (query/winding_gradient.h). Each query's terms are added in the order its warp
// lane adds them; a near cluster's 32 terms are added in index order. Queries go to the workers in chunks of
// the Morton order.
#include <cstddef>
#include <limits>
#include <vector>

#include "child_bounds.h"
#include "child_spheres.h"
#include "cpu_engine/native_engine.h"
#include "cpu_host/host_parallel.h"
#include "device_buffer.h"
#include "kernels/gradient.h"
#include "query/depth_first_walk.h"
#include "query/one_lane.h"
#include "query/winding_gradient.h"

namespace korvex::cpu_engine {
namespace {

using korvex::traversal_rules::QueryRules;

/// The gradient kind's forms for one lane: the engine's eight-lane far test of a node's children, and a
/// cluster's gradient terms added in index order.
template <class T>
struct GradientHotSpots {
  FarChildren<T> far_children_test = FarChildren<T>::fastest();

  unsigned far_children(QueryRules<T> const& rules, ChildSpheres const& c, Vec3 const& q) const {
    return far_children_test(rules, c, q);
  }
  template <class Lanes, class Add>
  void cluster_sum(Lanes const&, QueryRules<T> const& rules, unsigned j, unsigned, Vec3 const& q, Add&& add) const {
    const unsigned n = rules.tree.num_primitives;
    Vec3 sum{0.0f, 0.0f, 0.0f};
    for (unsigned lane = 0; lane < korvex::kClusterSize; ++lane) {
      const unsigned p = j * korvex::kClusterSize + lane;
      sum += korvex::query::primitive_gradient(rules, T::load(rules.tree.geometry, p, n), p < n, q);
    }
    add(sum);
  }
};

template <class T>
Vec3 tree_gradient(QueryRules<T> const& rules, GradientHotSpots<T> const& hot, ChildSpheres const* children,
                   Vec3 const& q, unsigned* stack, unsigned capacity) {
  korvex::query::OneLane<ChildSpheres> lanes(rules.tree.nodes, children, stack, capacity);
  korvex::query::WindingGradient<T, GradientHotSpots<T>> query(rules, hot, nullptr, q, {});
  const bool complete = korvex::query::depth_first_walk(lanes, query, true);
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  return complete ? query.total() : Vec3{kNaN, kNaN, kNaN};
}

}  // namespace

template <class T>
void compute_winding_gradients(WindingGradientParams<T> const& params) {
  ComputeWindingNumbersParams<T> const& walk = params.walk;
  if (walk.num_queries == 0) return;
  const float inv_epsilon = 1.0f / walk.epsilon;
  const QueryRules<T> rules{walk.tree(), walk.beta * walk.beta, inv_epsilon, T::far_field_reach(inv_epsilon)};
  if (walk.num_primitives <= korvex::kClusterSize) {
    for_each_chunk(walk.num_queries, [&](std::size_t begin, std::size_t end, unsigned) {
      for (std::size_t i = begin; i < end; ++i) {
        params.out[i] =
            korvex::query::single_cluster_gradient(walk.geometry, walk.num_primitives, inv_epsilon, walk.queries[i]);
      }
    });
    return;
  }
  const unsigned capacity = korvex::stack_capacity(korvex::cluster_count(walk.num_primitives), 1);
  std::vector<unsigned> stacks(std::size_t(worker_count()) * capacity);
  const GradientHotSpots<T> hot;
  const std::vector<ChildSpheres> gathered =
      walk.child_bounds == nullptr ? gather_child_spheres(rules.tree) : std::vector<ChildSpheres>{};
  ChildSpheres const* children = walk.child_bounds == nullptr ? gathered.data() : walk.child_bounds->spheres.data();
  for_each_chunk(walk.num_queries, [&](std::size_t begin, std::size_t end, unsigned thread) {
    unsigned* stack = stacks.data() + std::size_t(thread) * capacity;
    for (std::size_t i = begin; i < end; ++i) {
      const unsigned qi = walk.query_order[i];
      params.out[qi] = tree_gradient(rules, hot, children, walk.queries[qi], stack, capacity);
    }
  });
}

template void compute_winding_gradients<Triangle>(WindingGradientParams<Triangle> const&);
template void compute_winding_gradients<PointNormal>(WindingGradientParams<PointNormal> const&);

}  // namespace korvex::cpu_engine
