#pragma once
// The depth-first walk of the BVH8, written once for every query kind and for every group of lanes that walks
// the tree together. A popped node that a lane approximates adds the kind's far term and hides its subtree
// from that lane; a node a lane skips adds nothing and is not opened for it (a cull: where other lanes open the
// node, the lane is asked again about each child); otherwise its slots are taken in order 0 to 7: a leaf
// cluster is settled at once (far term, exact term or nothing, per lane), an internal node goes on the stack,
// so internal children are popped in decreasing slot order. The group expands a node while any of its lanes
// opens it.
//
// A lanes policy (warp_lanes.h, one_lane.h) is the group of kLanes lanes, one query each:
//   stack:    start(kind), stack_size(), pop() -> Entry{node, verdict}, push(child, verdict) -> false when full
//   votes:    lane(), any(p), ballot(p) (bit l for lane l)
//   records:  node(n) (the popped node's record), read(pointer), share(copy, source) (the warp's shared copy of
//             a record, which every lane of the group must call; one lane reads the record in place)
//   children: verdict(kind, entry) of a popped node, and expand(kind, entry, needs_children, leaf, internal),
//             which calls leaf(cluster, verdict) and internal(node, verdict) in slot order. The warp asks the
//             kind about one box at a time, when it meets it; one lane asks about a node's eight children at
//             once (an eight-lane vector test), from a side array of per-node child records, and keeps each
//             internal child's verdict on its stack entry.
//   The warp also combines one term per primitive of a cluster at each lane of a set (cluster_combination,
//   by the butterfly sum or a count by ballot), which the kinds' shared forms use.
//
// A query kind (winding_number.h, ray_crossings.h) is one lane's query and its hooks:
//   kApproximates, kSkips           whether the kind ever answers Verdict::approximate or Verdict::skip
//   node_verdict(lanes, node, n)    the lane's verdict on node n (its record `node`)
//   cluster_verdict(lanes, j)       the lane's verdict on leaf cluster j
//   child_verdicts(n, children)     the verdicts on node n's eight children at once (ChildVerdicts), for one lane
//   far_node(lanes, n, mine)        called by every lane when any lane approximates node n; adds its far term
//                                   where `mine` (kApproximates only)
//   far_cluster(lanes, j, mine)     the same for leaf cluster j
//   near_cluster(lanes, j, set)     the exact term of cluster j for the lanes of `set` (bit per lane; called by
//                                   every lane)
// A skip must never change an answer, only save work (a ray that cannot meet a box, a box beyond the radius
// searched): one lane never reaches a skipped node's subtree, while the warp's other lanes may open it.
// and the answer it accumulates. A kind takes a `Forms` parameter for what has faster forms on some lanes (the
// shared device functions for the warp; the native engine's vector forms for one lane). A new query kind is one
// header with these hooks, instantiated by a kernel with the warp and by the native engine with one lane. A
// visit order other than depth first (nearest first with a shrinking radius, say) is a walk of its own beside
// this one, over the same lanes policies and hooks.
#include <cuda_runtime.h>

namespace korvex::query {

/// A lane's decision about a node or leaf cluster: open it (sum its cluster exactly, take its children), use
/// its far term instead, or leave it out.
enum class Verdict : unsigned { open = 0, approximate = 1, skip = 2 };

/// A node's eight children decided at once: bit k of `approximate` or `skip` for slot k (open otherwise).
struct ChildVerdicts {
  unsigned approximate;
  unsigned skip;

  /// Slot `slot`'s verdict (a kind never both approximates and skips a child).
  __host__ __device__ Verdict of(unsigned slot) const {
    return static_cast<Verdict>((approximate >> slot & 1u) | (skip >> slot & 1u) << 1);
  }
};

/// A popped stack entry: the node and, when the lanes decided it with its siblings, that verdict.
struct Entry {
  unsigned node;
  Verdict verdict;
};

/// Settles leaf cluster j for every lane: far terms where a lane approximates it, the exact term for the lanes
/// that open it (`needing`: the lanes that need the parent's children).
template <class Lanes, class Kind>
__host__ __device__ __forceinline__ void settle_cluster(Lanes& lanes, Kind& kind, unsigned j, Verdict verdict, unsigned needing) {
  unsigned exact = needing;
  if constexpr (Kind::kApproximates) {
    const bool approximate = verdict == Verdict::approximate;
    const unsigned approximating = lanes.ballot(approximate);
    if (approximating != 0) kind.far_cluster(lanes, j, approximate);
    exact &= ~approximating;
  }
  if constexpr (Kind::kSkips) exact = lanes.ballot(verdict == Verdict::open);
  if (exact != 0) kind.near_cluster(lanes, j, exact);
}

/// Walks the tree for the lanes' queries (a lane without a query takes no part), depth first from the root.
/// Each lane's answer accumulates in its kind. Returns false when the stack ran out of capacity (a tree deeper
/// than any the build makes); the answers are then incomplete. Always inlined, so that the lanes' and the kind's
/// state stays in registers of the caller's loop.
template <class Lanes, class Kind>
__host__ __device__ __forceinline__ bool depth_first_walk(Lanes& lanes, Kind& kind, bool has_query) {
  // The stack size above which popped nodes belong to this lane: all of them while it evaluates every node it
  // meets, none without a query, and below a node it approximated, the size after that node's pop. A single
  // lane pushes only what it needs, so every popped node is its own.
  constexpr bool kShared = Lanes::kLanes > 1;
  constexpr int kEveryNode = 2147483647;
  int own_above = has_query ? kEveryNode : -1;
  bool complete = true;
  lanes.start(kind);
  while (lanes.stack_size() > 0) {
    const int s = static_cast<int>(lanes.stack_size());
    const Entry entry = lanes.pop();
    const bool active = !kShared || s <= own_above;
    const Verdict verdict = active ? lanes.verdict(kind, entry) : Verdict::skip;
    const bool needs_children = verdict == Verdict::open;
    if constexpr (Kind::kApproximates) {
      const bool approximate = verdict == Verdict::approximate;
      if (kShared && active) own_above = kEveryNode;
      if (lanes.any(approximate)) {
        kind.far_node(lanes, entry.node, approximate);
        if (kShared && approximate) own_above = s - 1;
      }
    }
    const unsigned needing = lanes.ballot(needs_children);
    if (needing == 0) continue;
    lanes.expand(
        kind, entry, needs_children,
        [&](unsigned j, Verdict cluster) { settle_cluster(lanes, kind, j, cluster, needing); },
        [&](unsigned child, Verdict child_verdict) {
          if (!lanes.push(child, child_verdict)) complete = false;
        });
  }
  return complete;
}

}  // namespace korvex::query
