#include <cuda_runtime.h>

#include "kernels/bvh8_m2m.h"
#include "kernels/bvh8_translation.h"
#include "kernels/coherent_load.h"
#include "launch.h"
#include "launch_config.h"
#include "utils.h"

namespace {

using korvex::kM2MBlockSize;

using korvex::bvh8_translation::node_expansion;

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
    const TailorCoefficients sum = node_expansion(record, node, nodes, leaf_aabbs, leaf_coefficients, leaf_pointers,
                                                  [&](unsigned c) { return load_coherent(scratch + c); });
    korvex::bvh8_translation::store_node_expansion(nodes, internal_coefficients, scratch, node, record, sum);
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
