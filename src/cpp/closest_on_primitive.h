#pragma once
// The closest point of a primitive to a query, for one query (V = Vec3) or for lanes of primitives and queries
// (cpu_engine/lanes8.h), and the squared distance of a query to a box. Written on the lanewise operations only,
// so that every lane of a vector instantiation gets the bits of the float one.
//
// A triangle's closest point is the nearest of its face's (where the query's projection falls inside the
// triangle, which must have area) and its three edges' (each a clamped projection onto the segment). Taking the
// smallest of the four candidates, instead of deciding the Voronoi region first, keeps degenerate triangles
// (slivers, repeated corners) and queries near a region's border exact to float rounding: the edge candidates
// alone are the answer whenever the face's is not valid.
#include <cuda_runtime.h>

#include <cmath>

#include "geometry.h"
#include "lanewise.h"
#include "vec3.h"

namespace korvex {

/// The closest point as a squared distance and the weights of the primitive's corners (b0 + b1 + b2 = 1; a
/// point's is (1, 0, 0)).
template <class F>
struct ClosestOnPrimitive {
  F distance2;
  F b0, b1, b2;
};

namespace closest_detail {

template <class V>
__host__ __device__ inline V add_scaled(V const& a, decltype(V{}.x) t, V const& d) {
  return V{a.x + t * d.x, a.y + t * d.y, a.z + t * d.z};
}

/// Squared distance from the origin to the segment from a to b (offsets from the query), and the clamped
/// parameter t of its closest point a + t (b - a); a segment of zero length has t = 0.
template <class V, class F>
__host__ __device__ inline F segment_distance2(V const& a, V const& b, F& t) {
  const V d = b - a;
  const F length2 = d.dot(d);
  const F along = -a.dot(d);
  F s = select(length2 > F(0.0f), along / length2, F(0.0f));
  s = select(s > F(0.0f), s, F(0.0f));  // also a NaN from an overflowing quotient
  s = select(s < F(1.0f), s, F(1.0f));
  t = s;
  const V c = add_scaled(a, s, d);
  return c.dot(c);
}

}  // namespace closest_detail

/// The closest point of triangle (p0, p1, p2) to q.
template <class V>
__host__ __device__ inline auto closest_on_triangle(V const& p0, V const& p1, V const& p2, V const& q) {
  using F = decltype(q.x);
  using closest_detail::segment_distance2;
  const V a = p0 - q;
  const V b = p1 - q;
  const V c = p2 - q;
  F t01, t12, t20;
  const F d01 = segment_distance2(a, b, t01);
  const F d12 = segment_distance2(b, c, t12);
  const F d20 = segment_distance2(c, a, t20);
  // The edge candidates, nearest first (ties to the earlier edge).
  const auto take12 = d12 < d01;
  F best = select(take12, d12, d01);
  F b0 = select(take12, F(0.0f), F(1.0f) - t01);
  F b1 = select(take12, F(1.0f) - t12, t01);
  F b2 = select(take12, t12, F(0.0f));
  const auto take20 = d20 < best;
  best = select(take20, d20, best);
  b0 = select(take20, t20, b0);
  b1 = select(take20, F(0.0f), b1);
  b2 = select(take20, F(1.0f) - t20, b2);
  // The face: the query's projection lies inside when the three sub-triangles it makes with the edges turn as
  // the triangle does (their areas are its barycentric weights; they do not depend on the query's height). The
  // face's candidate is the point of those weights itself, a point of the triangle: when rounding spoils the
  // weights (a needle seen from afar) it is merely not the nearest, and an edge's candidate wins.
  const V n = V::cross(b - a, c - a);
  const F w0 = n.dot(V::cross(b, c));
  const F w1 = n.dot(V::cross(c, a));
  const F w2 = n.dot(V::cross(a, b));
  const F w = w0 + w1 + w2;
  const F f0 = w0 / w, f1 = w1 / w, f2 = w2 / w;
  const V on_face{a.x * f0 + b.x * f1 + c.x * f2, a.y * f0 + b.y * f1 + c.y * f2, a.z * f0 + b.z * f1 + c.z * f2};
  const F face = on_face.dot(on_face);
  const auto inside = w > F(0.0f) && w0 >= F(0.0f) && w1 >= F(0.0f) && w2 >= F(0.0f) && face < best;
  return ClosestOnPrimitive<F>{select(inside, face, best), select(inside, f0, b0), select(inside, f1, b1),
                               select(inside, f2, b2)};
}

/// The closest point of a point p to q: p itself.
template <class V>
__host__ __device__ inline auto closest_on_point(V const& p, V const& q) {
  using F = decltype(q.x);
  const V d = p - q;
  return ClosestOnPrimitive<F>{d.dot(d), F(1.0f), F(0.0f), F(0.0f)};
}

/// Squared distance from q to the box [lo, hi] (0 inside; +inf for an inverted box of infinite corners).
template <class F>
__host__ __device__ inline F box_distance2(F const (&q)[3], F const (&lo)[3], F const (&hi)[3]) {
  F sum = F(0.0f);
  for (int axis = 0; axis < 3; ++axis) {
    const F below = lo[axis] - q[axis];
    const F above = q[axis] - hi[axis];
    F gap = select(below > above, below, above);
    gap = select(gap > F(0.0f), gap, F(0.0f));
    sum = sum + gap * gap;
  }
  return sum;
}

/// The closest point of one primitive of either type to q.
__host__ __device__ inline ClosestOnPrimitive<float> closest_of(Triangle const& t, Vec3 const& q) {
  return closest_on_triangle(t.p0, t.p1, t.p2, q);
}
__host__ __device__ inline ClosestOnPrimitive<float> closest_of(PointNormal const& p, Vec3 const& q) {
  return closest_on_point(p.position, q);
}

/// Corner k (0 to 2) of a triangle; a point's position for every k.
__host__ __device__ inline Vec3 corner_of(Triangle const& t, int k) { return k == 0 ? t.p0 : (k == 1 ? t.p1 : t.p2); }
__host__ __device__ inline Vec3 corner_of(PointNormal const& p, int) { return p.position; }

}  // namespace korvex
