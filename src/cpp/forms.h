#pragma once
// The forms this process runs: for each query kind and each costly build stage, the function that does it,
// chosen once per process. The device kernels' forms exist in both builds. The CPU build also has native CPU
// forms (the query engine in src/cpu_engine, the build stages in src/cpu_build) that give the kernels' bits at
// CPU speed (compute's, the native approximation, has terms of its own and the kernels' errors at most), and
// selects them unless KORVEX_QUERY_ENGINE or KORVEX_BUILD_STAGES, read once, is `kernels`; the
// CUDA build has the kernels only. Every entry takes its kernel launcher's arguments, stream included (the
// native forms are complete on return, which satisfies every stream order on the CPU device).
//
// A new query kind adds its entry to QueryForms, the kernel launcher to kernel_query_forms() (forms.cu) and, in
// the CPU build, its native form to native_query_forms() (cpu_host/native_forms.cpp).
#include <cuda_runtime.h>

#include <cstdint>
#include <type_traits>

#include "aabb.h"
#include "binary_node.h"
#include "bvh8.h"
#include "empty_cells.h"
#include "exact_surface.h"
#include "geometry.h"
#include "kernels/closest_point_query.h"
#include "kernels/exact_query.h"
#include "kernels/gradient.h"
#include "kernels/traversal.h"
#include "native_child_bounds.h"
#include "scene_params.h"
#include "tailor_coefficients.h"
#include "tree_view.h"
#include "vec3.h"

namespace korvex {

/// The one of a pair of per-primitive-type members that belongs to T (Triangle or PointNormal).
template <class T, class ForTriangles, class ForPoints>
constexpr auto const& of_primitive(ForTriangles const& triangles, ForPoints const& points) {
  if constexpr (std::is_same_v<T, Triangle>) {
    return triangles;
  } else {
    return points;
  }
}

/// The queries of one primitive type T (Triangle or PointNormal).
template <class T>
struct PrimitiveQueryForms {
  /// Approximate winding numbers through the tree (compute_winding_numbers).
  void (*compute)(ComputeWindingNumbersParams<T> const& params, int device, cudaStream_t const& stream);
  /// The exact sum over every primitive (compute_brute_force).
  void (*brute_force)(const Vec3* queries, const float* geometry, unsigned num_queries, unsigned num_primitives,
                      float* out, float epsilon, cudaStream_t stream);
  /// The closest primitive to each query through the tree (compute_closest_points).
  void (*closest_points)(ClosestPointParams<T> const& params, int device, cudaStream_t stream);
  /// Gradients of the approximate winding numbers with respect to the queries (compute_winding_gradients).
  void (*gradient)(WindingGradientParams<T> const& params, int device, cudaStream_t const& stream);
};

/// The query kinds' forms.
struct QueryForms {
  PrimitiveQueryForms<Triangle> triangles;
  PrimitiveQueryForms<PointNormal> points;
  /// Exact winding numbers of a triangle surface (compute_exact_winding_numbers).
  void (*exact)(ExactQueryParams const& params, int device, cudaStream_t stream);
  /// What `exact` reads beside the exact surface, prepared by the first exact query: the native engine's
  /// children's boxes on the surface's grid (added to `bounds`, the side structure built with the tree) and a
  /// closed surface's empty cells; null when it reads nothing more.
  void (*prepare_exact)(TreeView<Triangle> const& tree, ExactSurface& surface, cpu_engine::ChildBounds* bounds);
  /// Whether `exact` wants its queries in Morton order (a warp's lanes walk neighbouring queries best); the
  /// others read them in the caller's order.
  bool exact_in_morton_order;

  template <class T>
  PrimitiveQueryForms<T> const& of() const {
    return of_primitive<T>(triangles, points);
  }
};

/// What the build of primitive type T reads (its elements: triangles, or the points' positions) and how its
/// sorted primitives are gathered into the structure of arrays.
template <class T>
struct BuildInput;
template <>
struct BuildInput<Triangle> {
  using Element = Triangle;
  using SortedGather = void (*)(float const* triangles, unsigned const* indices, float* soa, unsigned n,
                                cudaStream_t const& stream);
};
template <>
struct BuildInput<PointNormal> {
  using Element = Vec3;
  using SortedGather = void (*)(float const* points, float const* normals, unsigned const* indices, float* soa,
                                unsigned n, cudaStream_t const& stream);
};

/// The build stages of one primitive type T (Triangle or PointNormal).
template <class T>
struct PrimitiveBuildForms {
  using Element = typename BuildInput<T>::Element;
  /// The scene box of `count` elements, returned as the build's scene parameters, each element's Morton code
  /// in it, and order[i] = i (the sort's starting order).
  SceneParams (*morton_codes)(Element const* elements, unsigned count, std::uint64_t* codes, unsigned* order,
                              cudaStream_t const& stream);
  /// The primitives in sorted order into the structure of arrays (gather_triangles_soa, gather_point_normals_soa).
  typename BuildInput<T>::SortedGather sorted_gather;
  /// The leaf clusters' boxes and expansions and the binary nodes' boxes
  /// (populate_binary_tree_aabb_and_leaf_coefficients).
  void (*leaf_stage)(float const* geometry, TailorCoefficientsF16* leaf_coefficients, unsigned num_leaves,
                     BinaryNode const* binary_nodes, AABB* aabbs, unsigned const* parents, float* weights, unsigned n,
                     cudaStream_t const& stream);
  /// Every node's radius over the primitives below it (compute_max_distances).
  void (*node_radii)(BVH8Node* nodes, float const* geometry, unsigned const* leaf_parents, unsigned const* node_parents,
                     float* distances, unsigned num_primitives, unsigned node_count, cudaStream_t const& stream);
};

/// The build stages' forms.
struct BuildForms {
  PrimitiveBuildForms<Triangle> triangles;
  PrimitiveBuildForms<PointNormal> points;
  /// The triangles of an indexed mesh (gather_triangles).
  void (*mesh_gather)(const float* vertices, const unsigned* indices, unsigned num_triangles, float* triangles,
                      cudaStream_t const& stream);
  /// The binary radix tree over the cluster keys (build_binary_topology).
  void (*binary_topology)(std::uint64_t const* keys, BinaryNode* binary_nodes, unsigned* parents, unsigned num_leaves,
                          cudaStream_t const& stream);
  /// The binary tree collapsed into the 8-wide one (convert_binary_tree_to_bvh8).
  void (*bvh8_collapse)(ConvertBinary2BVH8Params params, int device, cudaStream_t const& stream);
  /// Every node's expansion from its children's (compute_internal_tailor_coefficients_m2m).
  void (*node_expansions)(BVH8Node* nodes, unsigned const* node_parents, AABB const* leaf_aabbs,
                          TailorCoefficientsF16 const* leaf_coefficients, unsigned const* leaf_parents,
                          LeafPointers const* leaf_pointers, TailorCoefficientsF16* internal_coefficients,
                          TailorCoefficients* scratch, unsigned const* child_counts, unsigned num_leaves,
                          unsigned* counters, cudaStream_t const& stream);

  template <class T>
  PrimitiveBuildForms<T> const& of() const {
    return of_primitive<T>(triangles, points);
  }
};

/// The device kernels, in both builds.
QueryForms const& kernel_query_forms();
BuildForms const& kernel_build_forms();

#if defined(KORVEX_DEVICE_CPU)
/// The CPU build's native forms (defined in src/cpu_host/native_forms.cpp).
QueryForms const& native_query_forms();
BuildForms const& native_build_forms();
/// The forms KORVEX_QUERY_ENGINE and KORVEX_BUILD_STAGES select, each read once: unset, empty or `native` selects
/// the native forms, `kernels` the kernels; any other value is refused with std::runtime_error naming the
/// variable.
QueryForms const& selected_query_forms();
BuildForms const& selected_build_forms();
/// Whether the environment variable `variable` selects the native forms, as above.
bool environment_selects_native(const char* variable);
#else
inline QueryForms const& selected_query_forms() { return kernel_query_forms(); }
inline BuildForms const& selected_build_forms() { return kernel_build_forms(); }
#endif

}  // namespace korvex
