#pragma once
// The nearest-first walk of the BVH8, written once for every query kind that searches for the nearest
// primitive within a shrinking radius, and for every group of lanes that walks the tree together. A popped
// entry (an internal node or a leaf cluster) is taken by the lanes whose lower bound of its distance lies within
// their radius: a cluster's primitives are offered to them, a node's children within some lane's radius are
// pushed farthest first, so that the nearest is popped next. Nothing beyond the radius is ever opened for a lane:
// only a primitive nearer than (or as near as) the lane's best can change its answer. A bound equal to the radius
// is taken, so that ties are settled by the kind's order of primitives, whatever the visit order: the answer does
// not depend on the lanes policy.
//
// A lanes policy (nearest_one_lane.h, nearest_warp_lanes.h) is the group of kLanes lanes, one query each, with
// the votes, records and cluster combination of the depth-first walk's policies and:
//   stack:    start_nearest(), stack_size(), pop_nearest() -> NearEntry, push_nearest(entry) -> false when full
//   bound(kind, entry)                      the lane's lower bound of the squared distance to a popped entry
//   expand_nearest(kind, entry, open, push) calls push(NearEntry) for the node's children to visit, farthest
//             first. One lane takes a node's eight child bounds at once (an eight-lane vector test) and keeps
//             each bound on its entry; the warp takes each child's bound at every lane, orders by the warp's
//             least, and takes the lanes' own bounds again when an entry is popped.
//
// A query kind (closest_point.h) is one lane's query and its hooks:
//   radius2()                       the lane's squared search radius: its best squared distance so far
//   node_bound(lanes, node)         the lane's bound for a node record (the warp's shared copy)
//   cluster_bound(lanes, j)         the lane's bound for leaf cluster j
//   child_bounds(children, bounds)  the bounds of a node's eight children at once, for one lane
//   near_cluster(lanes, j, set)     offers cluster j's primitives to the lanes of `set` (called by every lane)
#include <cuda_runtime.h>

namespace korvex::query {

/// A stack entry: an internal node or a leaf cluster, and where the lanes keep it, the bound it was pushed with.
struct NearEntry {
  unsigned index;
  float bound;
  bool cluster;
};

/// Walks the tree for the lanes' queries (a lane without a query takes no part), nearest first from the root.
/// Each lane's answer accumulates in its kind. Returns false when the stack ran out of capacity (a tree deeper
/// than any the build makes); the answers may then be too far.
template <class Lanes, class Kind>
__host__ __device__ __forceinline__ bool nearest_first_walk(Lanes& lanes, Kind& kind, bool has_query) {
  bool complete = true;
  lanes.start_nearest();
  while (lanes.stack_size() > 0) {
    const NearEntry entry = lanes.pop_nearest();
    const bool open = has_query && lanes.bound(kind, entry) <= kind.radius2();
    const unsigned set = lanes.ballot(open);
    if (set == 0) continue;
    if (entry.cluster) {
      kind.near_cluster(lanes, entry.index, set);
      continue;
    }
    lanes.expand_nearest(kind, entry, open, [&](NearEntry const& child) {
      if (!lanes.push_nearest(child)) complete = false;
    });
  }
  return complete;
}

}  // namespace korvex::query
