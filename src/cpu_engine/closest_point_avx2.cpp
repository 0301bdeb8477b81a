// The closest-point kind's eight-lane forms: box distances of a node's eight children as one test, and a
// cluster's primitive distances eight at a time (closest_on_primitive.h on lanes8's value types).
#if defined(__x86_64__)
#include "closest_point_avx2.h"

#include <cmath>

#include "closest_on_primitive.h"
#include "lanes8.h"

namespace korvex::cpu_engine {

namespace {

using lanes8::Floats8;
using lanes8::Vec3x8;

// Declared here first, so that they are flattened (the entry points' first declarations, in the header, have no
// attributes).

KORVEX_LANES8_ENTRY void child_box_lanes(ChildBoxes const& boxes, Vec3 const& q, float* out) {
  const Floats8 p[3] = {q.x, q.y, q.z};
  const Floats8 lo[3] = {Floats8::load(boxes.lo[0]), Floats8::load(boxes.lo[1]), Floats8::load(boxes.lo[2])};
  const Floats8 hi[3] = {Floats8::load(boxes.hi[0]), Floats8::load(boxes.hi[1]), Floats8::load(boxes.hi[2])};
  box_distance2(p, lo, hi).store(out);
}

/// Relative size of the rounding errors of a triangle's computed distance (a few float roundings of coordinates
/// of magnitude M give errors below 2^-18 M; four times that).
constexpr float kDistanceRounding = 1.52587890625e-5f;  // 2^-16

/// Whether a lane's triangle may lie within `radius` (a distance) of q: the distance to its corners' box is not
/// beyond the radius by more than the rounding of the triangle's own computed distance could take off.
KORVEX_LANES8_ENTRY lanes8::Mask8 may_be_within(Vec3x8 const& p0, Vec3x8 const& p1, Vec3x8 const& p2,
                                                Vec3x8 const& q, Floats8 radius) {
  const Floats8 p[3] = {q.x, q.y, q.z};
  const Floats8 c0[3] = {p0.x, p0.y, p0.z}, c1[3] = {p1.x, p1.y, p1.z}, c2[3] = {p2.x, p2.y, p2.z};
  Floats8 lo[3], hi[3];
  Floats8 magnitude = fmaxf(fmaxf(fabsf(q.x), fabsf(q.y)), fabsf(q.z));
  for (int axis = 0; axis < 3; ++axis) {
    lo[axis] = select(c0[axis] < c1[axis], c0[axis], c1[axis]);
    lo[axis] = select(c2[axis] < lo[axis], c2[axis], lo[axis]);
    hi[axis] = select(c0[axis] > c1[axis], c0[axis], c1[axis]);
    hi[axis] = select(c2[axis] > hi[axis], c2[axis], hi[axis]);
    magnitude = fmaxf(magnitude, fmaxf(fabsf(lo[axis]), fabsf(hi[axis])));
  }
  const Floats8 reach = radius + magnitude * kDistanceRounding;
  return box_distance2(p, lo, hi) <= reach * reach;
}

/// The distances of eight primitives from `first` on (component arrays g.count floats apart), +inf for all
/// eight when none may lie within `radius`.
KORVEX_LANES8_ENTRY void primitive_lanes(SoAView<Triangle> const& g, std::uint64_t first, Vec3 const& q,
                                         float radius, float* out) {
  const float* d = g.data + first;
  const std::uint64_t n = g.count;
  const Vec3x8 p0 = Vec3x8::load(d, n), p1 = Vec3x8::load(d + 3 * n, n), p2 = Vec3x8::load(d + 6 * n, n);
  const Vec3x8 q8 = Vec3x8::broadcast(q);
  if (!any_lane(may_be_within(p0, p1, p2, q8, radius))) {
    Floats8(INFINITY).store(out);
    return;
  }
  closest_on_triangle(p0, p1, p2, q8).distance2.store(out);
}

KORVEX_LANES8_ENTRY void primitive_lanes(SoAView<PointNormal> const& g, std::uint64_t first, Vec3 const& q, float,
                                         float* out) {
  closest_on_point(Vec3x8::load(g.data + first, g.count), Vec3x8::broadcast(q)).distance2.store(out);
}

}  // namespace

void avx2_child_box_distances(ChildBoxes const& boxes, Vec3 const& q, float (&out)[8]) {
  child_box_lanes(boxes, q, out);
}

template <class T>
void avx2_cluster_distances(SoAView<T> const& geometry, unsigned first, Vec3 const& q, float radius2,
                            float (&out)[kClusterSize]) {
  const float radius = sqrtf(radius2);
  for (unsigned slice = 0; slice < kClusterSize; slice += 8) {
    primitive_lanes(geometry, first + slice, q, radius, out + slice);
  }
}

template void avx2_cluster_distances(SoAView<Triangle> const&, unsigned, Vec3 const&, float, float (&)[kClusterSize]);
template void avx2_cluster_distances(SoAView<PointNormal> const&, unsigned, Vec3 const&, float,
                                     float (&)[kClusterSize]);

}  // namespace korvex::cpu_engine
#endif
