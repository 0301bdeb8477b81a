#pragma once
// Approximate winding numbers through the BVH8: warps of 32 Morton-ordered queries walk the tree together,
// replace far nodes and clusters by their second-order expansions and sum near clusters exactly. Surfaces of
// at most one leaf cluster are summed exactly by a single-cluster kernel instead.
#include <cuda_runtime.h>

#include "aabb.h"
#include "bvh8.h"
#include "geometry.h"
#include "native_child_bounds.h"
#include "tailor_coefficients.h"
#include "tree_view.h"
#include "vec3.h"

/// What the query entry point hands the traversal launcher. All arrays are device memory; everything but
/// `out` and `work_counter` is only read.
template <class T>
struct ComputeWindingNumbersParams {
  /// num_queries query points, in the caller's order.
  const Vec3* queries;
  /// A permutation of 0 … num_queries - 1: the order in which the queries are processed.
  const unsigned* query_order;
  /// The tree, root at 0; leaf_pointers and internal_coefficients have the same index.
  const BVH8Node* nodes;
  const LeafPointers* leaf_pointers;
  const TailorCoefficientsF16* internal_coefficients;
  /// Expansion and box (centre, radius) of each leaf cluster, by cluster index.
  const TailorCoefficientsF16* leaf_coefficients;
  const AABB* leaf_aabbs;
  /// The num_primitives primitives in Morton order; cluster j holds primitives 32j to 32j + 31.
  SoAView<T> geometry;
  unsigned num_queries;
  unsigned num_primitives;
  /// out[k] receives the winding number at queries[k].
  float* out;
  /// One device word that hands out query batches; reset by the launcher.
  unsigned* work_counter;
  /// Far-field accuracy (a node of radius ρ is approximated beyond beta·ρ) and the point kernel's smoothing
  /// scale, both already defaulted by the caller.
  float beta;
  float epsilon;
  /// In the CPU build, the native engine's children's bounds of this tree (null: the native engine gathers its
  /// own). The kernels do not read them.
  const korvex::cpu_engine::ChildBounds* child_bounds = nullptr;

  /// The tree arrays of these parameters as one view.
  TreeView<T> tree() const {
    return {nodes, leaf_pointers, internal_coefficients, leaf_coefficients, leaf_aabbs, geometry, num_primitives};
  }
};

/// Queues the winding numbers of params.queries on `stream` and returns without waiting, in the form this
/// process selected (forms.h). Nothing runs for no queries; surfaces of at most kClusterSize primitives are
/// summed exactly. Launch failures are reported, not thrown; throws std::bad_alloc when the traversal stacks
/// cannot be allocated.
template <class T>
void compute_winding_numbers(ComputeWindingNumbersParams<T> const& params, int device, cudaStream_t const& stream);

/// The same with the device kernels, whatever form is selected. `device` is the ordinal whose
/// multiprocessor count sizes the grid.
template <class T>
void launch_traversal_kernels(ComputeWindingNumbersParams<T> const& params, int device, cudaStream_t const& stream);
