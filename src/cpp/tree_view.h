#pragma once
// TreeView<T>: the built tree as everything that reads it sees it (the traversal kernels, the native CPU
// engine, the dump and the tests): pointers into one backend's device arrays, nothing owned.
#include <cuda_runtime.h>

#include "aabb.h"
#include "bvh8.h"
#include "geometry.h"
#include "tailor_coefficients.h"

template <class T>
struct TreeView {
  /// The 8-wide nodes, root at 0 (C - 1 at most for C leaf clusters); leaf_pointers and internal_coefficients
  /// have one record per node, at the node's index.
  const BVH8Node* nodes;
  const LeafPointers* leaf_pointers;
  const TailorCoefficientsF16* internal_coefficients;
  /// C expansions and C boxes (centre, radius) of the leaf clusters, by cluster index.
  const TailorCoefficientsF16* leaf_coefficients;
  const AABB* leaf_aabbs;
  /// The N primitives in Morton order; cluster j holds primitives 32j to min(32j + 31, N - 1).
  SoAView<T> geometry;
  /// N.
  unsigned num_primitives;
};
