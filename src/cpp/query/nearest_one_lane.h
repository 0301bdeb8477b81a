#pragma once
// One query as the lanes of the nearest-first walk, for the host's cores: the one-lane policy's votes and
// records, a stack of entries with the bounds they were pushed with, and a node's eight children's bounds taken
// together (the kind's child_bounds, an eight-lane vector test where the processor has one) from a side array of
// per-node child records (`Children`: index[8], and the slots of `leaves` and `internals` as bits).
#include <cuda_runtime.h>

#include "query/nearest_first_walk.h"
#include "query/one_lane.h"

namespace korvex::query {

template <class Children>
class NearestOneLane : public OneLane<Children> {
 public:
  __host__ __device__ NearestOneLane(const BVH8Node* nodes, Children const* children, NearEntry* stack,
                                     unsigned capacity)
      : OneLane<Children>(nodes, children, nullptr, 0), children_(children), stack_(stack), capacity_(capacity) {}

  /// The root, with bound 0.
  __host__ __device__ void start_nearest() {
    size_ = 0;
    push_nearest({0, 0.0f, false});
  }
  __host__ __device__ unsigned stack_size() const { return size_; }
  __host__ __device__ NearEntry pop_nearest() { return stack_[--size_]; }
  __host__ __device__ bool push_nearest(NearEntry const& entry) {
    if (size_ >= capacity_) return false;
    stack_[size_++] = entry;
    return true;
  }
  template <class Kind>
  __host__ __device__ float bound(Kind const&, NearEntry const& entry) const {
    return entry.bound;
  }

  /// The children within the radius, leaf clusters and internal nodes alike, farthest first.
  template <class Kind, class Push>
  __host__ __device__ void expand_nearest(Kind const& kind, NearEntry const& entry, bool, Push&& push) const {
    Children const& c = children_[entry.index];
    float bounds[8];
    kind.child_bounds(c, bounds);
    unsigned within = 0;
    for (unsigned slots = c.leaves | c.internals; slots != 0; slots &= slots - 1) {
      const unsigned slot = static_cast<unsigned>(__builtin_ctz(slots));
      if (bounds[slot] <= kind.radius2()) within |= 1u << slot;
    }
    while (within != 0) {
      const unsigned slot = farthest_slot(within, bounds);
      within &= ~(1u << slot);
      push(NearEntry{c.index[slot], bounds[slot], (c.leaves >> slot & 1u) != 0});
    }
  }

 private:
  /// The slot of `slots` with the greatest bound, the lowest slot among equals.
  __host__ __device__ static unsigned farthest_slot(unsigned slots, float const (&bounds)[8]) {
    unsigned best = static_cast<unsigned>(__builtin_ctz(slots));
    for (unsigned rest = slots & (slots - 1); rest != 0; rest &= rest - 1) {
      const unsigned slot = static_cast<unsigned>(__builtin_ctz(rest));
      if (bounds[slot] > bounds[best]) best = slot;
    }
    return best;
  }

  Children const* children_;
  NearEntry* stack_;
  unsigned capacity_;
  unsigned size_ = 0;
};

}  // namespace korvex::query
