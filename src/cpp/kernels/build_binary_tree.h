#pragma once
// The binary radix tree over the leaf clusters: gather of the Morton-sorted primitives into the
// structure-of-arrays buffer, the topology over the cluster keys (Karras 2012), and the leaf expansions with
// the bottom-up boxes and centres of mass.
#include <cuda_runtime.h>

#include <cstdint>

#include "aabb.h"
#include "binary_node.h"
#include "tailor_coefficients.h"

/// geometry[k·n + i] = component k of triangle indices[i] (9 components per triangle, x y z of p0, p1, p2).
void gather_triangles_soa(float const* triangles, unsigned int const* indices, float* soa, unsigned int n,
                          cudaStream_t const& stream);

/// geometry[k·n + i] = position component k, geometry[(k + 3)·n + i] = normal component k, of point indices[i].
void gather_point_normals_soa(float const* points, float const* normals, unsigned int const* indices, float* soa,
                              unsigned int n, cudaStream_t const& stream);

/// Binary radix tree over num_leaves ascending keys (duplicates allowed): num_leaves - 1 nodes and the parent
/// of every index of the binary index space (parents[0] = NO_INDEX).
void build_binary_topology(std::uint64_t const* keys, BinaryNode* binary_nodes, unsigned int* parents,
                           unsigned int num_leaves, cudaStream_t const& stream);

/// One warp per leaf cluster: the cluster's box, centre of mass, radius and expansion, then a climb that
/// gives every internal binary node its box and weighted centre. weights (num_leaves - 1 floats) must be zero.
template <class T>
void populate_binary_tree_aabb_and_leaf_coefficients(float const* geometry, TailorCoefficientsF16* leaf_coefficients,
                                                     unsigned int num_leaves, BinaryNode const* binary_nodes,
                                                     AABB* aabbs, unsigned int const* parents, float* weights,
                                                     unsigned int n, cudaStream_t const& stream);
