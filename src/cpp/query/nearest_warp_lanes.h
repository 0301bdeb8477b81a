#pragma once
// The warp as the lanes of the nearest-first walk: the depth-first walk's warp policy for votes, shared records and
// cluster combination, with a stack of its own (lane 0's, in shared memory: node and cluster indices, a cluster
// marked by the top bit) and each lane's bounds taken where they are needed. A popped entry's bound is each
// lane's distance to its box; a node's children are each lane's distances to their boxes, and the warp pushes
// those some lane may need in slot order but for the nearest by the warp's least bound, pushed last (so popped
// first). Choosing one nearest child keeps the order in registers (no arrays the compiler would place in local
// memory).
#include <cuda_runtime.h>

#include <cmath>

#include "bvh8.h"
#include "kernels/traversal_rules.h"
#include "query/nearest_first_walk.h"
#include "query/warp_lanes.h"

namespace korvex::query {

/// The least of the 32 lanes' values, in every lane.
__device__ inline float warp_least(float value) {
  for (unsigned offset = kWarpSize / 2; offset > 0; offset /= 2) {
    value = fminf(value, __shfl_xor_sync(kFullMask, value, offset));
  }
  return value;
}

template <class Stack>
class NearestWarpLanes : public WarpLanes<Stack, LeafIndices::in_place> {
  using Base = WarpLanes<Stack, LeafIndices::in_place>;

 public:
  __device__ NearestWarpLanes(unsigned lane, Stack stack, WarpNodeCopies copies, const BVH8Node* nodes,
                              const LeafPointers* leaf_pointers)
      : Base(lane, stack, copies, nodes, leaf_pointers),
        stack_(stack),
        node_copy_(copies.node),
        nodes_(nodes),
        leaf_pointers_(leaf_pointers) {}

  __device__ void start_nearest() {
    size_ = 0;
    push_nearest({0, 0.0f, false});
  }
  __device__ unsigned stack_size() const { return size_; }
  /// The top entry; a node's record becomes the warp's shared copy.
  __device__ NearEntry pop_nearest() {
    --size_;
    unsigned word = 0;
    if (Base::lane() == 0) word = stack_.read(size_);
    word = __shfl_sync(kFullMask, word, 0);
    const NearEntry entry{word & ~kClusterMark, 0.0f, (word & kClusterMark) != 0};
    if (!entry.cluster) Base::share(node_copy_, nodes_ + entry.index);
    return entry;
  }
  __device__ bool push_nearest(NearEntry const& entry) {
    if (size_ >= stack_.capacity()) return false;
    if (Base::lane() == 0) stack_.write(size_, entry.index | (entry.cluster ? kClusterMark : 0u));
    ++size_;
    return true;
  }
  template <class Kind>
  __device__ float bound(Kind const& kind, NearEntry const& entry) const {
    return entry.cluster ? kind.cluster_bound(*this, entry.index) : kind.node_bound(*this, *node_copy_);
  }

  template <class Kind, class Push>
  __device__ void expand_nearest(Kind const& kind, NearEntry const& entry, bool open, Push&& push) const {
    BVH8Node const& node = *node_copy_;
    const auto child_bound = [&](NearEntry const& child) {
      if (!open) return INFINITY;
      return child.cluster ? kind.cluster_bound(*this, child.index)
                           : kind.node_bound(*this, Base::read(nodes_ + child.index));
    };
    // Each child as an entry, in slot order: `visit(child)`.
    const auto for_each_entry = [&](auto&& visit) {
      unsigned next_internal = node.child_base;
      for (unsigned k = 0; k < kBvh8Slots; ++k) {
        const ChildType type = node.getChildMeta(k);
        if (type == ChildType::Empty) continue;
        if (type == ChildType::Leaf) {
          visit(NearEntry{__ldg(&leaf_pointers_[entry.index].leaf_index[k]), 0.0f, true});
        } else {
          visit(NearEntry{next_internal++, 0.0f, false});
        }
      }
    };
    unsigned nearest_slot = kBvh8Slots;
    float least = INFINITY;
    unsigned slot = 0;
    for_each_entry([&](NearEntry const& child) {
      const float warp = warp_least(child_bound(child));
      if (warp < least) least = warp, nearest_slot = slot;
      ++slot;
    });
    NearEntry nearest{0, 0.0f, false};
    slot = 0;
    for_each_entry([&](NearEntry const& child) {
      const bool needed = Base::any(child_bound(child) <= kind.radius2());
      if (slot == nearest_slot) {
        nearest = child;
      } else if (needed) {
        push(child);
      }
      ++slot;
    });
    if (nearest_slot != kBvh8Slots) push(nearest);
  }

 private:
  /// A stack word's mark of a leaf cluster (cluster indices are below 2^27).
  static constexpr unsigned kClusterMark = 1u << 31;

  Stack stack_;
  BVH8Node* node_copy_;
  const BVH8Node* nodes_;
  const LeafPointers* leaf_pointers_;
  unsigned size_ = 0;
};

}  // namespace korvex::query
