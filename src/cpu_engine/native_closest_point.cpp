// The native engine's closest points: the runner of the nearest-first walk (query/nearest_first_walk.h with the
// kind of query/closest_point.h) with one lane per query, all cores at once. A node's eight child boxes are
// bounded at once and a cluster's 32 distances taken eight at a time where the processor has AVX2 (the side
// structure of child_bounds.h), with the kernel's arithmetic, so both find the same primitive. Queries run in
// the caller's order: the tree stays in the caches.
#include <vector>

#include "cpu_engine/child_bounds.h"
#include "cpu_engine/closest_point_avx2.h"
#include "cpu_engine/cpu_features.h"
#include "cpu_engine/native_engine.h"
#include "cpu_host/host_parallel.h"
#include "kernels/closest_point_query.h"
#include "query/closest_point.h"
#include "query/nearest_first_walk.h"
#include "query/nearest_one_lane.h"

namespace {

using korvex::kClusterSize;
using korvex::cpu_engine::ChildBoxes;
using korvex::query::NearestKey;

/// The kind's forms for one lane: a node's eight child boxes and a cluster's distances, in eight-lane vectors
/// where the processor has them.
template <class T>
struct NativeNearestForms {
  bool vectors;

  void child_bounds(ChildBoxes const& boxes, Vec3 const& q, float (&bounds)[kBvh8Slots]) const {
#if defined(__x86_64__)
    if (vectors) return korvex::cpu_engine::avx2_child_box_distances(boxes, q, bounds);
#endif
    const float p[3] = {q.x, q.y, q.z};
    for (unsigned k = 0; k < kBvh8Slots; ++k) {
      const float lo[3] = {boxes.lo[0][k], boxes.lo[1][k], boxes.lo[2][k]};
      const float hi[3] = {boxes.hi[0][k], boxes.hi[1][k], boxes.hi[2][k]};
      bounds[k] = korvex::box_distance2(p, lo, hi);
    }
  }

  /// The nearest primitive of cluster j: its distances (eight at a time for a full cluster, where those beyond
  /// the radius need not be exact), then the first least one offered.
  template <class Lanes, class Offer>
  void cluster_nearest(Lanes const&, TreeView<T> const& tree, unsigned j, unsigned, Vec3 const& q, float radius2,
                       Offer&& offer) const {
    const unsigned first = j * kClusterSize;
    const unsigned n = tree.num_primitives;
    const unsigned count = n - first < kClusterSize ? n - first : kClusterSize;
    float distances[kClusterSize];
    distances[0] = INFINITY;  // a cluster is never empty; this keeps the compiler from thinking so
#if defined(__x86_64__)
    if (vectors && count == kClusterSize) {
      korvex::cpu_engine::avx2_cluster_distances(tree.geometry, first, q, radius2, distances);
    } else
#endif
    {
      for (unsigned l = 0; l < count; ++l) {
        distances[l] = korvex::closest_of(T::load(tree.geometry, first + l, n), q).distance2;
      }
    }
    unsigned nearest = 0;
    for (unsigned l = 1; l < count; ++l) {
      if (distances[l] < distances[nearest]) nearest = l;
    }
    offer(korvex::query::nearest_key(distances[nearest], first + nearest));
  }
};

template <class T>
unsigned nearest_primitive(ClosestPointParams<T> const& params, ChildBoxes const* boxes,
                           NativeNearestForms<T> const& forms, Vec3 const& q, korvex::query::NearEntry* stack) {
  if (!is_evaluable(q)) return NO_INDEX;
  korvex::query::ClosestPoint<T, NativeNearestForms<T>> kind(params.tree, forms, q);
  korvex::query::NearestOneLane<ChildBoxes> lanes(params.tree.nodes, boxes, stack, kClosestPointStackEntries);
  if (params.tree.num_primitives <= kClusterSize) {  // one cluster, no nodes
    kind.near_cluster(lanes, 0, 1u);
    return kind.nearest();
  }
  return korvex::query::nearest_first_walk(lanes, kind, true) ? kind.nearest() : NO_INDEX;
}

}  // namespace

template <class T>
void korvex::cpu_engine::compute_closest_points(ClosestPointParams<T> const& params, EngineForm form) {
  // The backend's side structure; a caller without one (a test) gets the boxes gathered for this call.
  std::vector<ChildBoxes> gathered;
  if (params.child_bounds == nullptr && params.tree.num_primitives > kClusterSize) {
    gathered = gather_distance_boxes(params.tree, gather_child_spheres(params.tree).size());
  }
  const ChildBoxes* boxes = params.child_bounds != nullptr ? params.child_bounds->distance_boxes.data() : gathered.data();
  const NativeNearestForms<T> forms{form == EngineForm::fastest && processor_runs_avx2_fma()};
  std::vector<korvex::query::NearEntry> stacks(std::size_t(worker_count()) * kClosestPointStackEntries);
  for_each_chunk(params.num_queries, [&](std::size_t begin, std::size_t end, unsigned worker) {
    korvex::query::NearEntry* stack = stacks.data() + std::size_t(worker) * kClosestPointStackEntries;
    for (std::size_t i = begin; i < end; ++i) {
      const unsigned qi = params.query_order != nullptr ? params.query_order[i] : static_cast<unsigned>(i);
      write_closest_point(params, qi, nearest_primitive(params, boxes, forms, params.queries[qi], stack));
    }
  });
}

template void korvex::cpu_engine::compute_closest_points(ClosestPointParams<Triangle> const&, EngineForm);
template void korvex::cpu_engine::compute_closest_points(ClosestPointParams<PointNormal> const&, EngineForm);
