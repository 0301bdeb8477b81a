#include <cuda_runtime.h>

#include "kernels/bvh8_m2m.h"
#include "kernels/coherent_load.h"
#include "launch.h"
#include "launch_config.h"
#include "utils.h"

namespace {

using korvex::kM2MBlockSize;
constexpr unsigned kMaxChildren = 8;

// Adds a child's expansion, moved by d = (child centre - node centre), to the node's accumulator. The child's
// contribution is formed first, with fused operations in a fixed order, then added.
__device__ void add_translated(TailorCoefficients& sum, TailorCoefficients const& child, Vec3 const& offset) {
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

// The expansion of `node` about its centre of mass from its finished children.
__device__ TailorCoefficients node_expansion(BVH8Node const& record, unsigned node, BVH8Node const* nodes,
                                             AABB const* leaf_aabbs, TailorCoefficientsF16 const* leaf_coefficients,
                                             LeafPointers const* leaf_pointers, TailorCoefficients const* scratch) {
  TailorCoefficients sum{};
  unsigned internal_seen = 0;
  for (unsigned s = 0; s < kMaxChildren; ++s) {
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
      child = load_coherent(scratch + c);  // the float form, so rounding happens once per node
    }
    add_translated(sum, child, child_center - record.center_of_mass);
  }
  return sum;
}

__global__ void compute_internal_tailor_coefficients_m2m_kernel(
    BVH8Node* nodes, unsigned int const* node_parents, AABB const* leaf_aabbs,
    TailorCoefficientsF16 const* leaf_coefficients, unsigned int const* leaf_parents, LeafPointers const* leaf_pointers,
    TailorCoefficientsF16* internal_coefficients, TailorCoefficients* scratch, unsigned int const* child_counts,
    unsigned int num_leaves, unsigned int* counters) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= num_leaves) return;
  for (unsigned node = leaf_parents[i]; node != NO_INDEX; node = __ldcg(node_parents + node)) {
    const BVH8Node record = nodes[node];
    const unsigned count = child_counts[node];
    if (atomicAdd(counters + node, 1u) < count - 1) return;  // a sibling is still missing
    __threadfence();                                         // the siblings' results after their arrivals
    const TailorCoefficients sum =
        node_expansion(record, node, nodes, leaf_aabbs, leaf_coefficients, leaf_pointers, scratch);
    TailorCoefficientsF16& out = internal_coefficients[node];
    out.zero_order = sum.zero_order;
    out.first_order = sum.first_order;
    out.second_order = sum.second_order;
    nodes[node].radius = approximation_radius(__half2float(record.radius), sum);  // exact unless it must be +inf
    scratch[node] = sum;
    __threadfence();  // this node's results before its arrival at the parent
  }
}

}  // namespace

void compute_internal_tailor_coefficients_m2m(BVH8Node* nodes, unsigned int const* node_parents, AABB const* leaf_aabbs,
                                              TailorCoefficientsF16 const* leaf_coefficients,
                                              unsigned int const* leaf_parents, LeafPointers const* leaf_pointers,
                                              TailorCoefficientsF16* internal_coefficients, TailorCoefficients* scratch,
                                              unsigned int const* child_counts, unsigned int num_leaves,
                                              unsigned int* counters, cudaStream_t const& stream) {
  if (num_leaves == 0) return;
  korvex::launch_kernel(compute_internal_tailor_coefficients_m2m_kernel, korvex::block_count(num_leaves, kM2MBlockSize),
                        kM2MBlockSize, 0, stream, nodes, node_parents, leaf_aabbs, leaf_coefficients, leaf_parents,
                        leaf_pointers, internal_coefficients, scratch, child_counts, num_leaves, counters);
  KORVEX_CUDA_CHECK(cudaGetLastError());
}
