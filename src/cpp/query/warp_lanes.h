#pragma once
// The warp as the lanes of a walk: 32 queries walk the tree together, vote with ballots, and share the records
// they work on in the warp's part of shared memory. Only lane 0 touches the stack: its first 64 entries in
// shared memory, the rest (deep trees only) in the warp's part of a global spill area.
#include <cuda_runtime.h>

#include <cstring>

#include "bvh8.h"
#include "kernels/traversal_rules.h"
#include "launch_config.h"
#include "query/depth_first_walk.h"

namespace korvex::query {

/// Stack entries of a warp of the approximation's walk in shared memory.
inline constexpr unsigned kSharedStackEntries = 64;

/// The record at `source`, read 32-bit word by word through the read-only data cache.
template <class R>
__device__ R load_read_only(R const* source) {
  static_assert(sizeof(R) % sizeof(unsigned) == 0);
  unsigned words[sizeof(R) / sizeof(unsigned)];
  const unsigned* source_words = reinterpret_cast<const unsigned*>(source);
  for (unsigned k = 0; k < sizeof(R) / sizeof(unsigned); ++k) words[k] = __ldg(source_words + k);
  R value;
  memcpy(&value, words, sizeof(R));
  return value;
}

/// Butterfly sum over the 32 lanes; every lane ends with the same bit-identical total.
__device__ inline float warp_reduce_add_xor(float value) {
  for (unsigned offset = kWarpSize / 2; offset > 0; offset /= 2) value += __shfl_xor_sync(kFullMask, value, offset);
  return value;
}

/// The 32 lanes' float terms summed by the butterfly (warp_reduce_add_xor).
struct ButterflySum {
  __device__ float operator()(float term) const { return warp_reduce_add_xor(term); }
};

/// The 32 lanes' terms -1, 0 or +1 counted by ballot.
struct SignCount {
  __device__ int operator()(int term) const {
    return __popc(__ballot_sync(kFullMask, term > 0)) - __popc(__ballot_sync(kFullMask, term < 0));
  }
};

/// Whether any slot of a child_meta word is Leaf (high bit of the 2-bit field set, low bit clear).
__device__ inline bool has_leaf_slot(unsigned child_meta) {
  return (child_meta & ~(child_meta << 1) & 0xAAAAu) != 0;
}

/// The warp's stack of node indices (lane 0 reads and writes it; every lane keeps its size): `SharedEntries` in
/// shared memory, the rest of `capacity` in the warp's spill area; without `Spills`, the whole stack is in
/// shared memory (capacity at most SharedEntries, no spill area).
template <unsigned SharedEntries, bool Spills = true>
class WarpStack {
 public:
  __device__ WarpStack(unsigned* shared_entries, unsigned* spill_entries, unsigned capacity)
      : shared_(shared_entries), spill_(spill_entries), capacity_(capacity) {}

  __device__ unsigned capacity() const { return capacity_; }
  __device__ unsigned read(unsigned position) const { return *entry(position); }
  __device__ void write(unsigned position, unsigned node) { *entry(position) = node; }

 private:
  /// Where the entry at `position` is kept: one address, so that a push and a pop are one store or load.
  __device__ unsigned* entry(unsigned position) const {
    if constexpr (!Spills) return shared_ + position;
    return position < SharedEntries ? shared_ + position : spill_ + (position - SharedEntries);
  }

  unsigned* shared_;
  unsigned* spill_;
  unsigned capacity_;
};

/// The warp's shared copies of the node being expanded and of its leaf pointers (unused when the leaf indices
/// are read in place).
struct WarpNodeCopies {
  BVH8Node* node;
  LeafPointers* leaf_pointers;
};

/// Where the warp reads the leaf indices of the node it expands: from a shared copy of the node's leaf
/// pointers, staged once per node, or each where it is stored. Which needs fewer registers depends on the
/// kernel around the walk (the approximation: the shared copy; the exact method's predicates: in place).
enum class LeafIndices { shared_copy, in_place };

template <class Stack, LeafIndices kLeafIndices = LeafIndices::shared_copy>
class WarpLanes {
 public:
  static constexpr unsigned kLanes = kWarpSize;

  __device__ WarpLanes(unsigned lane, Stack stack, WarpNodeCopies copies, const BVH8Node* nodes,
                       const LeafPointers* leaf_pointers)
      : lane_(lane), stack_(stack), copies_(copies), nodes_(nodes), leaf_pointers_(leaf_pointers) {}

  __device__ unsigned lane() const { return lane_; }
  __device__ bool any(bool p) const { return __any_sync(kFullMask, p); }
  __device__ unsigned ballot(bool p) const { return __ballot_sync(kFullMask, p); }

  /// Replaces the warp's shared copy of a record: every lane has finished reading the old copy before it is
  /// overwritten, and the new copy is complete before any lane reads it. Lane ℓ < sizeof(R)/4 copies word ℓ.
  template <class R>
  __device__ R const& share(R* copy, R const* source) const {
    static_assert(sizeof(R) % sizeof(unsigned) == 0 && sizeof(R) / sizeof(unsigned) <= kWarpSize);
    __syncwarp();
    if (lane_ < sizeof(R) / sizeof(unsigned)) {
      reinterpret_cast<unsigned*>(copy)[lane_] = __ldg(reinterpret_cast<const unsigned*>(source) + lane_);
    }
    __syncwarp();
    return *copy;
  }
  template <class R>
  __device__ R read(R const* source) const {
    return load_read_only(source);
  }
  /// The node popped last (the warp's shared copy).
  __device__ BVH8Node const& node(unsigned) const { return *copies_.node; }

  template <class Kind>
  __device__ void start(Kind&) {
    size_ = 1;
    if (lane_ == 0) stack_.write(0, 0);
  }
  __device__ unsigned stack_size() const { return size_; }
  __device__ Entry pop() {
    --size_;
    unsigned n = 0;
    if (lane_ == 0) n = stack_.read(size_);
    n = __shfl_sync(kFullMask, n, 0);
    share(copies_.node, nodes_ + n);
    return {n, Verdict::open};
  }
  /// Pushes every internal child: its verdict is each lane's own and is made when it is popped.
  __device__ bool push(unsigned child, Verdict) {
    if (size_ >= stack_.capacity()) return false;
    if (lane_ == 0) stack_.write(size_, child);
    ++size_;
    return true;
  }

  template <class Kind>
  __device__ Verdict verdict(Kind const& kind, Entry const& entry) const {
    return kind.node_verdict(*this, *copies_.node, entry.node);
  }
  template <class Kind, class Leaf, class Internal>
  __device__ void expand(Kind const& kind, Entry const& entry, bool needs_children, Leaf&& leaf,
                         Internal&& internal) const {
    BVH8Node const& node = *copies_.node;
    constexpr bool kShared = kLeafIndices == LeafIndices::shared_copy;
    if (kShared && has_leaf_slot(node.child_meta)) share(copies_.leaf_pointers, leaf_pointers_ + entry.node);
    korvex::traversal_rules::for_each_child(
        node,
        [&](unsigned k) {
          const unsigned j =
              kShared ? copies_.leaf_pointers->leaf_index[k] : __ldg(&leaf_pointers_[entry.node].leaf_index[k]);
          leaf(j, needs_children ? kind.cluster_verdict(*this, j) : Verdict::skip);
        },
        [&](unsigned child) { internal(child, Verdict::open); });
  }

  /// Combines the terms of cluster j at the points of the lanes in `set`: lane ℓ holds item load(32j + ℓ), and
  /// for each lane t of the set, in increasing order, the warp evaluates term(item, point of t), combines the
  /// 32 terms with `combine` (ButterflySum, SignCount), and lane t calls add(combination).
  template <class Point, class Load, class Term, class Combine, class Add>
  __device__ void combine_cluster(unsigned j, unsigned set, Point const& p, Load&& load, Term&& term,
                                  Combine&& combine, Add&& add) const {
    const auto item = load(j * kClusterSize + lane_);
    while (set != 0) {
      const unsigned t = __ffs(set) - 1;
      set &= set - 1;
      const Point pt{__shfl_sync(kFullMask, p.x, t), __shfl_sync(kFullMask, p.y, t), __shfl_sync(kFullMask, p.z, t)};
      const auto total = combine(term(item, pt));
      if (lane_ == t) add(total);
    }
  }

 private:
  unsigned lane_;
  unsigned size_ = 0;
  Stack stack_;
  WarpNodeCopies copies_;
  const BVH8Node* nodes_;
  const LeafPointers* leaf_pointers_;
};

}  // namespace korvex::query
