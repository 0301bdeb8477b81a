#pragma once
// One query as the lanes of a walk, for the host's cores: a plain stack, records read in place, and a node's
// eight children decided together when the node is expanded (the kind's child_verdicts, an eight-lane vector
// test where the processor has one), from a side array of per-node child records (`Children`: index[8], and
// the slots of `leaves` and `internals` as bits). An internal child's verdict travels on its stack entry, so
// skipped children are never pushed.
#include <cuda_runtime.h>

#include "bvh8.h"
#include "kernels/traversal_rules.h"
#include "query/depth_first_walk.h"

namespace korvex::query {

template <class Children>
class OneLane {
 public:
  static constexpr unsigned kLanes = 1;

  __host__ __device__ OneLane(const BVH8Node* nodes, Children const* children, unsigned* stack, unsigned capacity)
      : nodes_(nodes), children_(children), stack_(stack), capacity_(capacity) {}

  __host__ __device__ unsigned lane() const { return 0; }
  __host__ __device__ bool any(bool p) const { return p; }
  __host__ __device__ unsigned ballot(bool p) const { return p ? 1u : 0u; }
  template <class R>
  __host__ __device__ R const& share(R*, R const* source) const {
    return *source;
  }
  template <class R>
  __host__ __device__ R const& read(R const* source) const {
    return *source;
  }
  __host__ __device__ BVH8Node const& node(unsigned n) const { return nodes_[n]; }

  /// The root, with its verdict: not pushed when skipped.
  template <class Kind>
  __host__ __device__ void start(Kind const& kind) {
    size_ = 0;
    push(0, kind.node_verdict(*this, nodes_[0], 0));
  }
  __host__ __device__ unsigned stack_size() const { return size_; }
  __host__ __device__ Entry pop() {
    const unsigned entry = stack_[--size_];
    return {entry & ~kApproximated, (entry & kApproximated) != 0 ? Verdict::approximate : Verdict::open};
  }
  __host__ __device__ bool push(unsigned child, Verdict verdict) {
    if (verdict == Verdict::skip) return true;
    if (size_ >= capacity_) return false;
    stack_[size_++] = child | (verdict == Verdict::approximate ? kApproximated : 0u);
    return true;
  }

  template <class Kind>
  __host__ __device__ Verdict verdict(Kind const&, Entry const& entry) const {
    return entry.verdict;
  }
  /// Internal children first (pushed), then leaf clusters (settled), each in slot order: the warp's order of
  /// both, since pushing adds no term. Skipped children are left out here already (a ray misses most).
  /// The kind may add terms as it decides the children (child_verdicts need not be const).
  template <class Kind, class Leaf, class Internal>
  __host__ __device__ void expand(Kind& kind, Entry const& entry, bool, Leaf&& leaf, Internal&& internal) const {
    Children const& c = children_[entry.node];
    const ChildVerdicts verdicts = kind.child_verdicts(entry.node, c);
    for (unsigned slots = c.internals & ~verdicts.skip; slots != 0; slots &= slots - 1) {
      const unsigned slot = static_cast<unsigned>(__builtin_ctz(slots));
      internal(c.index[slot], verdicts.of(slot));
    }
    for (unsigned slots = c.leaves & ~verdicts.skip; slots != 0; slots &= slots - 1) {
      const unsigned slot = static_cast<unsigned>(__builtin_ctz(slots));
      leaf(c.index[slot], verdicts.of(slot));
    }
  }

 private:
  /// A stack entry's mark: the node's verdict, made with its siblings, is to approximate it.
  static constexpr unsigned kApproximated = 1u << 31;

  const BVH8Node* nodes_;
  Children const* children_;
  unsigned* stack_;
  unsigned capacity_;
  unsigned size_ = 0;
};

}  // namespace korvex::query
