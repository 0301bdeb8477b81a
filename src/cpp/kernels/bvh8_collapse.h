#pragma once
// The collapse of one binary node into an 8-wide node, shared by the conversion kernel and its native CPU form:
// which binary nodes become its children, and the records it writes.
#include <cuda_runtime.h>

#include "bvh8.h"

namespace korvex::bvh8_collapse {

// The children of one 8-wide node in slot order, as binary indices.
struct ChildList {
  unsigned entry[kBvh8Slots];
  unsigned length;
};

// Opens binary node b, then keeps opening the internal child with the largest half-precision radius_sq
// (earliest on ties, never a NaN) until there are eight children or only leaves. b itself is opened whatever
// its box, so a box without a usable size can never keep a node from making progress.
__host__ __device__ inline ChildList collapse(unsigned b, ConvertBinary2BVH8Params const& params) {
  const BinaryNode root = params.binary_nodes[b];
  ChildList list{{root.left, root.right}, 2};
  while (list.length < kBvh8Slots) {
    unsigned chosen = kBvh8Slots;
    float best = -1.0f;
    for (unsigned s = 0; s < list.length; ++s) {
      if (BinaryNode::is_leaf(list.entry[s], params.num_leaves)) continue;
      const float size = params.aabbs[list.entry[s]].radius_sq();
      if (size > best) {
        best = size;
        chosen = s;
      }
    }
    if (chosen == kBvh8Slots) break;
    const BinaryNode opened = params.binary_nodes[list.entry[chosen]];
    list.entry[chosen] = opened.left;
    list.entry[list.length++] = opened.right;
  }
  return list;
}

__host__ __device__ inline unsigned internal_count(ChildList const& list, unsigned num_leaves) {
  unsigned count = 0;
  for (unsigned s = 0; s < list.length; ++s) count += BinaryNode::is_leaf(list.entry[s], num_leaves) ? 0u : 1u;
  return count;
}

// Writes node n made from binary node b. Its Internal children become nodes first, first + 1, ... and are
// queued for the next level at out_queue[queue_position], ...
__host__ __device__ inline void write_node(ConvertBinary2BVH8Params const& params, unsigned n, unsigned b,
                                           ChildList const& list, unsigned first, unsigned* out_queue,
                                           unsigned queue_position) {
  const unsigned first_leaf = params.num_leaves - 1;
  const AABB& box = params.aabbs[b];
  BVH8Node node{first, box.bounds_min, box.bounds_max, box.center_of_mass, box.radius, 0};
  LeafPointers leaves;
  unsigned internal = 0;
  for (unsigned s = 0; s < kBvh8Slots; ++s) {
    leaves.leaf_index[s] = NO_INDEX;
    if (s >= list.length) {
      node.setChildMeta(s, ChildType::Empty);
    } else if (BinaryNode::is_leaf(list.entry[s], params.num_leaves)) {
      const unsigned cluster = list.entry[s] - first_leaf;
      node.setChildMeta(s, ChildType::Leaf);
      leaves.leaf_index[s] = cluster;
      params.leaf_parents[cluster] = n;
    } else {
      node.setChildMeta(s, ChildType::Internal);
      out_queue[queue_position + internal] = list.entry[s];
      params.node_parents[first + internal] = n;
      ++internal;
    }
  }
  params.child_counts[n] = list.length;
  params.nodes[n] = node;
  params.leaf_pointers[n] = leaves;
}

}  // namespace korvex::bvh8_collapse
