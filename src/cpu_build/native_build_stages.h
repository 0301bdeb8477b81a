#pragma once
// The native CPU forms of the build's costly stages (src/cpu_build): each takes its kernel launcher's arguments
// but the stream, runs on all cores and is complete on return (the CPU device's work is complete when queued,
// so every stream order holds). Each writes the arrays its kernel writes, with the same bits; the 8-wide
// conversion numbers each level's nodes in queue order, which is the kernel's order for levels no wider than
// one block (wider levels are numbered by the order the kernel's blocks happen to arrive in). Defined in the
// CPU build only.
#include <cstdint>

#include "aabb.h"
#include "binary_node.h"
#include "bvh8.h"
#include "scene_params.h"
#include "tailor_coefficients.h"

namespace korvex::cpu_build {

/// The scene box of `count` elements (G is Triangle or Vec3), returned as the build's scene parameters, each
/// element's Morton code in it, and order[i] = i. The box's corners are the kernels' (the centre, which
/// nothing reads, is formed in another order).
template <class G>
SceneParams morton_codes(G const* elements, unsigned count, std::uint64_t* codes, unsigned* order);

/// triangles[9i + 3v + c] = vertices[3 · indices[3i + v] + c] for the n triangles of an indexed mesh.
void gather_triangles(float const* vertices, unsigned const* indices, unsigned n, float* triangles);

void gather_triangles_soa(float const* triangles, unsigned const* indices, float* soa, unsigned n);
void gather_point_normals_soa(float const* points, float const* normals, unsigned const* indices, float* soa,
                              unsigned n);

void build_binary_topology(std::uint64_t const* keys, BinaryNode* binary_nodes, unsigned* parents, unsigned num_leaves);

template <class T>
void populate_binary_tree_aabb_and_leaf_coefficients(float const* geometry, TailorCoefficientsF16* leaf_coefficients,
                                                     unsigned num_leaves, BinaryNode const* binary_nodes, AABB* aabbs,
                                                     unsigned const* parents, float* weights, unsigned n);

void convert_binary_tree_to_bvh8(ConvertBinary2BVH8Params const& params);

template <class T>
void compute_max_distances(BVH8Node* nodes, float const* geometry, unsigned const* leaf_parents,
                           unsigned const* node_parents, float* distances, unsigned num_primitives,
                           unsigned node_count);

void compute_internal_tailor_coefficients_m2m(BVH8Node* nodes, unsigned const* node_parents, AABB const* leaf_aabbs,
                                              TailorCoefficientsF16 const* leaf_coefficients,
                                              unsigned const* leaf_parents, LeafPointers const* leaf_pointers,
                                              TailorCoefficientsF16* internal_coefficients, TailorCoefficients* scratch,
                                              unsigned const* child_counts, unsigned num_leaves, unsigned* counters);

}  // namespace korvex::cpu_build
