#pragma once
// The multipole-to-multipole step of one 8-wide node, shared by the expansion kernel and its native CPU form:
// each child's expansion moved to the node's centre and summed in slot order, and the records written.
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include "aabb.h"
#include "bvh8.h"
#include "tailor_coefficients.h"

namespace korvex::bvh8_translation {


// Adds a child's expansion, moved by d = (child centre - node centre), to the node's accumulator. The child's
// contribution is formed first, with fused operations in a fixed order, then added.
__host__ __device__ inline void add_translated(TailorCoefficients& sum, TailorCoefficients const& child,
                                               Vec3 const& offset) {
  const float d[3] = {offset.x, offset.y, offset.z};
  const float n[3] = {child.zero_order.x, child.zero_order.y, child.zero_order.z};
  const float* first = child.first_order.m;
  const float* second = child.second_order.m;
  sum.zero_order += child.zero_order;
  for (unsigned i = 0; i < 3; ++i) {
    for (unsigned k = 0; k < 3; ++k) sum.first_order.m[3 * i + k] += fmaf(n[k], d[i], first[3 * i + k]);
  }
  for (unsigned p = 0; p < 6; ++p) {
    const unsigned a = offset_pair_first(p);
    const unsigned b = offset_pair_second(p);
    const float h = (0.5f * d[a]) * d[b];
    for (unsigned k = 0; k < 3; ++k) {
      float t;
      if (a == b) {
        t = fmaf(first[3 * a + k], d[a], second[3 * p + k]);
      } else {
        t = first[3 * a + k] * d[b];
        t = fmaf(first[3 * b + k], d[a], t);
        t = fmaf(t, 0.5f, second[3 * p + k]);
      }
      sum.second_order.m[3 * p + k] += fmaf(n[k], h, t);
    }
  }
}

// The expansion of `node` about its centre of mass from its finished children; finished(c) reads the float form
// of internal child c, so that rounding happens once per node.
template <class ReadFinished>
__host__ __device__ TailorCoefficients node_expansion(BVH8Node const& record, unsigned node, BVH8Node const* nodes,
                                                      AABB const* leaf_aabbs,
                                                      TailorCoefficientsF16 const* leaf_coefficients,
                                                      LeafPointers const* leaf_pointers, ReadFinished finished) {
  TailorCoefficients sum{};
  unsigned internal_seen = 0;
  for (unsigned s = 0; s < kBvh8Slots; ++s) {
    const ChildType kind = record.getChildMeta(s);
    if (kind == ChildType::Empty) continue;
    Vec3 child_center;
    TailorCoefficients child;
    if (kind == ChildType::Leaf) {
      const unsigned cluster = leaf_pointers[node].leaf_index[s];
      child_center = leaf_aabbs[cluster].center_of_mass;
      child = TailorCoefficients::from_f16(leaf_coefficients[cluster]);
    } else {
      const unsigned c = record.child_base + internal_seen++;
      child_center = nodes[c].center_of_mass;
      child = finished(c);
    }
    add_translated(sum, child, child_center - record.center_of_mass);
  }
  return sum;
}

// Writes node `node`'s stored expansion, its radius (infinite when the expansion overflows its storage) and the
// float form its parent reads.
__host__ __device__ inline void store_node_expansion(BVH8Node* nodes, TailorCoefficientsF16* internal_coefficients,
                                                     TailorCoefficients* scratch, unsigned node, BVH8Node const& record,
                                                     TailorCoefficients const& sum) {
  TailorCoefficientsF16& out = internal_coefficients[node];
  out.zero_order = sum.zero_order;
  out.first_order = sum.first_order;
  out.second_order = sum.second_order;
  nodes[node].radius = approximation_radius(__half2float(record.radius), sum);  // exact unless it must be +inf
  scratch[node] = sum;
}

}  // namespace korvex::bvh8_translation
