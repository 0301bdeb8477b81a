#pragma once
// The scene box of a build and the one scale that maps it into the Morton cell cube. Every Morton transform
// (the build's and the query sort's) receives it by value, so concurrent builds on one device cannot see each
// other's parameters.
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstddef>

#include "aabb.h"

struct SceneParams {
  /// 1 / (largest extent of scene_box), or 0 for a box without a usable extent (flat, infinite or NaN).
  float inv_extent;
  /// The half-precision box of all element boxes; Morton cells count from its bounds_min.
  AABB scene_box;

  /// The scale of a measured scene box: its largest half-precision extent, NaN extents ignored, inverted
  /// when above 1e-9.
  static SceneParams from_scene_box(AABB const& box) {
    const Vec3 extent = Vec3::from_f16(box.diagonal());
    const float largest = fmaxf(fmaxf(extent.x, extent.y), extent.z);
    return {largest > 1e-9f ? 1.0f / largest : 0.0f, box};
  }
};

static_assert(sizeof(SceneParams) == 32 && offsetof(SceneParams, scene_box) == 4);

/// The box of one element, the starting point of the scene-box reduction.
template <class G>
struct GeometryToAABB {
  __host__ __device__ AABB operator()(G const& element) const { return element.get_aabb(); }
};

/// Corner union of two boxes (the centre it also forms is not used by the scene box).
struct MergeAABB {
  __host__ __device__ AABB operator()(AABB const& a, AABB const& b) const { return AABB::merge(a, b, 1, 1); }
};
