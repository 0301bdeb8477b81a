#pragma once
// The closest-point kind's eight-lane forms (x86-64 with AVX2 and FMA, chosen at run time): the shared
// functions of closest_on_primitive.h compiled on eight lanes, so every lane has the bits of the scalar form.
#include "child_bounds.h"
#include "geometry.h"
#include "tree_shape.h"
#include "vec3.h"

namespace korvex::cpu_engine {

#if defined(__x86_64__)
/// Squared distances from q to a node's eight child boxes (+inf for empty slots).
void avx2_child_box_distances(ChildBoxes const& boxes, Vec3 const& q, float (&out)[8]);
/// Squared distances from q to the kClusterSize primitives first, first + 1, ... of `geometry` (all present);
/// triangles that cannot lie within the squared distance radius2 of q (their corners' box is beyond it) may be
/// given +inf instead, eight at a time.
template <class T>
void avx2_cluster_distances(SoAView<T> const& geometry, unsigned first, Vec3 const& q, float radius2,
                            float (&out)[kClusterSize]);
#endif

}  // namespace korvex::cpu_engine
