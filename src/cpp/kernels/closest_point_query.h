#pragma once
// The closest point of a surface to each query through the BVH8: the nearest-first walk with the closest-point
// kind (query/closest_point.h), then the answer written in the user's units. Two implementations of one
// arithmetic: a warp-cooperative kernel, and in the CPU build the native engine, which runs each query on its
// own across all cores; both find the same primitive and write the same values.
#include <cuda_runtime.h>

#include <cstdint>

#include "bvh8.h"
#include "closest_on_primitive.h"
#include "frame.h"
#include "geometry.h"
#include "native_child_bounds.h"
#include "tree_shape.h"
#include "tree_view.h"
#include "vec3.h"

/// Stack entries of a walk: enough for the deepest tree the build makes.
inline constexpr unsigned kClosestPointStackEntries = korvex::kMaxStackEntries;

/// Where the answers go, Q entries each (device memory): the distance, the closest point (Q × 3), the
/// primitive's index in the input (-1 for a query with a NaN coordinate, whose other values are NaN) and, for
/// triangles, the closest point's weights of the triangle's corners in their input order (Q × 3; null for
/// point clouds).
struct ClosestPointOutput {
  float* distance;
  float* point;
  std::int64_t* primitive;
  float* barycentric;
};

/// The inputs of a closest-point query. All arrays are device memory; only `out` and `work_counter` are written.
template <class T>
struct ClosestPointParams {
  /// num_queries points in the tree's frame and as the caller gave them, and the order in which to process
  /// them (the kernel needs one; the native path takes the caller's order when it is null).
  const Vec3* queries;
  const Vec3* user_queries;
  const unsigned* query_order;
  unsigned num_queries;
  /// The tree and each sorted primitive's index in the input.
  TreeView<T> tree;
  const unsigned* sorted_indices;
  /// The tree's frame, for the answers in user units.
  Frame frame;
  ClosestPointOutput out;
  /// One device word that hands out query batches; reset by the launcher.
  unsigned* work_counter;
  /// In the CPU build, the native engine's children's bounds (null: it gathers its own). The kernel does not
  /// read them.
  const korvex::cpu_engine::ChildBounds* child_bounds = nullptr;
};

/// Writes query qi's answer, primitive `nearest` of the tree (NO_INDEX: none): the corner weights of the
/// closest point from the float evaluation that chose it, the point in user units from them (in double), and
/// the distance from the query as given to that point (in double, rounded once).
template <class T>
__host__ __device__ inline void write_closest_point(ClosestPointParams<T> const& params, unsigned qi,
                                                    unsigned nearest) {
  ClosestPointOutput const& out = params.out;
  float* point = out.point + 3 * std::uint64_t(qi);
  float* weights = out.barycentric != nullptr ? out.barycentric + 3 * std::uint64_t(qi) : nullptr;
  if (nearest == NO_INDEX) {
    out.distance[qi] = NAN;
    point[0] = point[1] = point[2] = NAN;
    out.primitive[qi] = -1;
    if (weights != nullptr) weights[0] = weights[1] = weights[2] = NAN;
    return;
  }
  const T primitive = T::load(params.tree.geometry, nearest, params.tree.num_primitives);
  const korvex::ClosestOnPrimitive<float> c = korvex::closest_of(primitive, params.queries[qi]);
  const float b[3] = {c.b0, c.b1, c.b2};
  const Frame& frame = params.frame;
  const double origin[3] = {frame.origin.x, frame.origin.y, frame.origin.z};
  const Vec3& q = params.user_queries[qi];
  const double user_query[3] = {q.x, q.y, q.z};
  double distance2 = 0.0;
  for (int axis = 0; axis < 3; ++axis) {
    double in_frame = 0.0;
    for (int k = 0; k < 3; ++k) {
      const Vec3 corner = korvex::corner_of(primitive, k);
      const float coordinate = axis == 0 ? corner.x : (axis == 1 ? corner.y : corner.z);
      in_frame += double(b[k]) * double(coordinate);
    }
    const double user = in_frame * frame.inverse_scale + origin[axis];
    point[axis] = static_cast<float>(user);
    distance2 += (user - user_query[axis]) * (user - user_query[axis]);
  }
  out.distance[qi] = static_cast<float>(sqrt(distance2));
  out.primitive[qi] = params.sorted_indices[nearest];
  if (weights != nullptr) {
    // A triangle's corners in the tree are those of the input, in the same order.
    weights[0] = c.b0, weights[1] = c.b1, weights[2] = c.b2;
  }
}

/// Queues the closest points on `stream` in the form this process selected (forms.h).
template <class T>
void compute_closest_points(ClosestPointParams<T> const& params, int device, cudaStream_t stream);
/// The warp-cooperative kernel; `device` sizes the grid.
template <class T>
void compute_closest_points_kernel(ClosestPointParams<T> const& params, int device, cudaStream_t stream);
