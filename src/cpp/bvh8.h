#pragma once
// Records of the 8-wide tree: the 32-byte node, the leaf references beside each node, the kind codes of a
// child slot, and the parameter record of the binary-to-BVH8 conversion kernel.
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstddef>
#include <type_traits>

#include "aabb.h"
#include "binary_node.h"
#include "vec3.h"

/// Marks an absent 32-bit index.
inline constexpr unsigned NO_INDEX = 0xFFFFFFFFu;

/// Child slots of a BVH8 node.
inline constexpr unsigned kBvh8Slots = 8;

/// Kind of one child slot (2 bits of BVH8Node::child_meta; the value 3 is never written).
enum class ChildType : unsigned short {
  Empty = 0,     ///< no child
  Internal = 1,  ///< an internal node: child_base + the number of Internal slots before this one
  Leaf = 2,      ///< a leaf cluster, named at the same slot of the node's LeafPointers
};

/// 8-wide node: exactly one 32-byte block. The four fields after child_base repeat the AABB record's fields
/// (without its padding), so getAABB() can present them as a box.
struct alignas(32) BVH8Node {
  /// Index of the first Internal child; the Internal children are consecutive, in slot order.
  unsigned child_base;
  Vec3_f16 bounds_min;
  Vec3_f16 bounds_max;
  /// Expansion centre: the weighted centre of the primitives below the node.
  Vec3 center_of_mass;
  /// Largest distance from center_of_mass to a primitive below the node, rounded to nearest binary16.
  __half radius;
  /// Kind of slot s in bits 2s and 2s + 1.
  unsigned short child_meta;

  /// The node's box fields as an AABB value.
  __host__ __device__ AABB getAABB() const { return {bounds_min, bounds_max, center_of_mass, radius}; }

  /// Sets the kind of one slot (0 to 7), leaving the others unchanged.
  __host__ __device__ void setChildMeta(unsigned slot, ChildType type) {
    const unsigned shift = 2 * slot;
    const unsigned cleared = child_meta & ~(3u << shift);
    child_meta = static_cast<unsigned short>(cleared | (static_cast<unsigned>(type) << shift));
  }

  __host__ __device__ ChildType getChildMeta(unsigned slot) const {
    return static_cast<ChildType>((child_meta >> (2 * slot)) & 3u);
  }

  /// Node index of the Internal child in `slot`: child_base plus the Internal slots before it (a slot of
  /// the never-written kind 3 counts as Internal, as the traversal treats it).
  __host__ __device__ unsigned internal_child_index(unsigned slot) const {
    unsigned index = child_base;
    for (unsigned s = 0; s < slot; ++s) {
      const ChildType kind = getChildMeta(s);
      index += (kind != ChildType::Empty && kind != ChildType::Leaf) ? 1u : 0u;
    }
    return index;
  }
};

/// Leaf clusters hanging directly below a node (same index as the node): the cluster index of each Leaf
/// slot, NO_INDEX for Internal and Empty slots.
struct alignas(16) LeafPointers {
  unsigned leaf_index[kBvh8Slots];
};

/// The single by-value argument of the binary-to-BVH8 conversion kernel; C = num_leaves.
struct ConvertBinary2BVH8Params {
  unsigned* queue_a;        ///< C - 1 binary node indices; read on even levels
  unsigned* queue_b;        ///< C - 1 binary node indices; read on odd levels
  unsigned* node_parents;   ///< C - 1: parent of each 8-wide node, NO_INDEX for the root
  unsigned* level_counter;  ///< one word: running count of the next level's nodes
  unsigned num_leaves;
  AABB const* aabbs;               ///< 2C - 1 boxes of the binary tree
  BinaryNode const* binary_nodes;  ///< C - 1
  unsigned* child_counts;          ///< C - 1: occupied slots of each 8-wide node
  unsigned* leaf_parents;          ///< C: the 8-wide node holding each cluster, NO_INDEX when C = 1
  BVH8Node* nodes;                 ///< C - 1 (at most) output nodes
  LeafPointers* leaf_pointers;     ///< C - 1 (at most) output leaf references
  unsigned* node_count;            ///< one word: number of 8-wide nodes built
};

static_assert(sizeof(BVH8Node) == 32 && alignof(BVH8Node) == 32);
static_assert(offsetof(BVH8Node, child_base) == 0 && offsetof(BVH8Node, bounds_min) == 4 &&
              offsetof(BVH8Node, bounds_max) == 10 && offsetof(BVH8Node, center_of_mass) == 16 &&
              offsetof(BVH8Node, radius) == 28 && offsetof(BVH8Node, child_meta) == 30);
static_assert(sizeof(LeafPointers) == 32 && alignof(LeafPointers) == 16);
static_assert(sizeof(ConvertBinary2BVH8Params) == 96);
static_assert(offsetof(ConvertBinary2BVH8Params, num_leaves) == 32 && offsetof(ConvertBinary2BVH8Params, aabbs) == 40 &&
              offsetof(ConvertBinary2BVH8Params, node_count) == 88);
static_assert(std::is_trivially_copyable_v<BVH8Node> && std::is_trivially_copyable_v<LeafPointers> &&
              std::is_trivially_copyable_v<ConvertBinary2BVH8Params>);
