#pragma once
// Expansions of the 8-wide nodes from their children's (multipole-to-multipole translation), bottom-up.
#include <cuda_runtime.h>

#include "aabb.h"
#include "bvh8.h"
#include "tailor_coefficients.h"

/// One thread per leaf cluster climbs while it is the last child to arrive at a node, and computes that node
/// from its children, translated to the node's centre of mass and summed in slot order; a node whose expansion
/// overflows its storage gets an infinite radius, so it is never approximated. leaf_aabbs is the
/// first leaf-cluster box; counters (one per node) must be zero; scratch holds the float form of each node.
void compute_internal_tailor_coefficients_m2m(BVH8Node* nodes, unsigned int const* node_parents,
                                              AABB const* leaf_aabbs, TailorCoefficientsF16 const* leaf_coefficients,
                                              unsigned int const* leaf_parents, LeafPointers const* leaf_pointers,
                                              TailorCoefficientsF16* internal_coefficients, TailorCoefficients* scratch,
                                              unsigned int const* child_counts, unsigned int num_leaves,
                                              unsigned int* counters, cudaStream_t const& stream);
