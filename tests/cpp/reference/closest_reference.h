#pragma once
// Test support: distances from queries to triangle soups and point clouds in double precision, by brute force
// over every primitive, with a triangle's face projection found from the normal equations of its edge vectors
// (a formulation other than the library's sub-triangle areas).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "reference/winding_reference.h"

namespace reference {

using Point3 = Vec;

inline Point3 minus(Point3 const& a, Point3 const& b) { return sub(a, b); }
inline Point3 along(Point3 const& a, double t, Point3 const& d) {
  return {a[0] + t * d[0], a[1] + t * d[1], a[2] + t * d[2]};
}

/// The closest point of the segment ab to p.
inline Point3 closest_on_segment(Point3 const& p, Point3 const& a, Point3 const& b) {
  const Point3 ab = minus(b, a);
  const double length2 = dot(ab, ab);
  return length2 > 0 ? along(a, std::clamp(dot(minus(p, a), ab) / length2, 0.0, 1.0), ab) : a;
}

/// The closest point of triangle abc to p: the nearest of its edges' closest points and, where it falls inside
/// the triangle, the projection onto its plane (weights from the normal equations of the edge vectors, in long
/// double, so that needles and slivers are decided right).
inline Point3 closest_on_triangle(Point3 const& p, Point3 const& a, Point3 const& b, Point3 const& c) {
  Point3 best = closest_on_segment(p, a, b);
  const auto distance2 = [&](Point3 const& x) { return dot(minus(x, p), minus(x, p)); };
  for (Point3 const& candidate : {closest_on_segment(p, b, c), closest_on_segment(p, c, a)}) {
    if (distance2(candidate) < distance2(best)) best = candidate;
  }
  using Wide = long double;
  const Point3 u = minus(b, a), v = minus(c, a), w = minus(p, a);
  const Wide uu = dot(u, u), uv = dot(u, v), vv = dot(v, v), wu = dot(w, u), wv = dot(w, v);
  const Wide det = uu * vv - uv * uv;
  if (det > 0) {
    const Wide s = (wu * vv - wv * uv) / det, t = (wv * uu - wu * uv) / det;
    if (s >= 0 && t >= 0 && s + t <= 1) {
      const Point3 face = along(along(a, double(s), u), double(t), v);
      if (distance2(face) < distance2(best)) best = face;
    }
  }
  return best;
}

/// The distance from each query (3 floats) to the nearest of the rows (`stride` floats each, the primitive's
/// corners first: 3 of a triangle, 1 of a point).
inline std::vector<double> closest_distances(std::vector<float> const& rows, std::size_t stride, bool triangles,
                                             std::vector<float> const& queries) {
  std::vector<double> out;
  for (std::size_t i = 0; i + 2 < queries.size(); i += 3) {
    const Point3 q{queries[i], queries[i + 1], queries[i + 2]};
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t r = 0; r + stride <= rows.size(); r += stride) {
      const auto corner = [&](int k) { return Point3{rows[r + 3 * k], rows[r + 3 * k + 1], rows[r + 3 * k + 2]}; };
      const Point3 c = triangles ? closest_on_triangle(q, corner(0), corner(1), corner(2)) : corner(0);
      const Point3 d = minus(c, q);
      best = std::min(best, dot(d, d));
    }
    out.push_back(std::sqrt(best));
  }
  return out;
}

}  // namespace reference
