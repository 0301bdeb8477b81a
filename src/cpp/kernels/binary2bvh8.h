#pragma once
// Collapse of the binary radix tree into the 8-wide tree, and the exact radii of the 8-wide nodes.
#include <cuda_runtime.h>

#include "bvh8.h"

/// Builds the 8-wide tree level by level in one cooperative launch: every node is an internal binary node
/// opened until it has eight children or only leaves. Also writes the side arrays and the node count.
/// Throws std::runtime_error when the device cannot launch cooperatively.
void convert_binary_tree_to_bvh8(ConvertBinary2BVH8Params params, int device, cudaStream_t const& stream);

/// Sets every node's radius to the largest float distance from its centre of mass to a primitive below it,
/// rounded to binary16. distances (node_count floats) must be zero.
template <class T>
void compute_max_distances(BVH8Node* nodes, float const* geometry, unsigned int const* leaf_parents,
                           unsigned int const* node_parents, float* distances, unsigned int num_primitives,
                           unsigned int node_count, cudaStream_t const& stream);
