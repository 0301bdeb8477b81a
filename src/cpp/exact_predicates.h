#pragma once
// Exact winding numbers as the signed crossing count of one ray plus a term over the boundary edges. The ray
// leaves the query towards -x; the boundary term is the sum of the spherical "fan" triangles that join each
// boundary edge to the pole +x. Both terms are decided on an integer grid by the same 2x2 determinant in
// 64-bit integers, with ties broken by one symbolic perturbation of the query, so that the integer part never
// disagrees with the boundary term: the result is the exact winding number of the snapped surface.
#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>

#include "vec3.h"

/// Grid resolution: the surface's largest half-extent spans 2^kExactGridBits - 1 grid units.
inline constexpr int kExactGridBits = 24;
inline constexpr double kExactVertexLimit = double((1 << kExactGridBits) - 1);
/// Queries are clamped to ±2^(bits + 10) units (1024 half-extents): every determinant then stays below 2^61.
inline constexpr double kExactQueryLimit = double(std::int64_t(1) << (kExactGridBits + 10));

/// A grid point. Vertices use 25 bits per coordinate, clamped queries 35.
struct GridPoint {
  std::int64_t x, y, z;
};

/// A triangle snapped to the grid, in the tree's (Morton) order.
struct GridTriangle {
  int v[9];  ///< x, y, z of the three vertices

  __host__ __device__ GridPoint vertex(int k) const { return {v[3 * k], v[3 * k + 1], v[3 * k + 2]}; }
};

/// A boundary edge a -> b on the grid with its multiplicity (the net number of triangles running it a -> b).
struct BoundaryEdge {
  int a[3];
  int b[3];
  int weight;

  __host__ __device__ GridPoint start() const { return {a[0], a[1], a[2]}; }
  __host__ __device__ GridPoint end() const { return {b[0], b[1], b[2]}; }
};

/// The map from the surface's coordinates to the grid: the box centre goes to 0 and the largest half-extent
/// to kExactVertexLimit. Round to nearest even, in double, identically on every device.
struct ExactGrid {
  double center[3];
  double scale;

  /// Grid coordinate of v on `axis`, clamped to ±limit; NaN goes to 0.
  __host__ __device__ double snap(float v, int axis, double limit) const {
    const double scaled = (double(v) - center[axis]) * scale;
    if (!(scaled == scaled)) return 0.0;
    return rint(fmin(fmax(scaled, -limit), limit));
  }
  __host__ __device__ int snap_vertex(float v, int axis) const {
    return static_cast<int>(snap(v, axis, kExactVertexLimit));
  }
  __host__ __device__ GridPoint snap_query(Vec3 const& q) const {
    return {static_cast<std::int64_t>(snap(q.x, 0, kExactQueryLimit)),
            static_cast<std::int64_t>(snap(q.y, 1, kExactQueryLimit)),
            static_cast<std::int64_t>(snap(q.z, 2, kExactQueryLimit))};
  }
  /// Half a box width, in surface units, that covers everything the predicates may accept beyond the float
  /// geometry: one grid unit of snapping for the vertices and one for the query, with a margin.
  __host__ __device__ float culling_margin() const { return static_cast<float>(2.0 / scale); }
};

/// Side of the query q against the edge a -> b seen along the ray: the sign of
/// D = (b.y - a.y)(q.z - a.z) - (b.z - a.z)(q.y - a.y). A zero D is decided by perturbing the query by
/// (ε1, ε2, ε3), ε3 ≪ ε2 ≪ ε1: first sign(a.z - b.z), then sign(b.y - a.y); 0 only for an edge parallel to
/// the ray. Reversing the edge flips the sign, so exactly one of two triangles sharing an edge claims a ray
/// through it. `determinant` receives D.
__host__ __device__ inline int edge_side(GridPoint const& a, GridPoint const& b, GridPoint const& q,
                                         std::int64_t& determinant) {
  determinant = (b.y - a.y) * (q.z - a.z) - (b.z - a.z) * (q.y - a.y);
  if (determinant != 0) return determinant > 0 ? 1 : -1;
  if (a.z != b.z) return a.z > b.z ? 1 : -1;
  if (a.y != b.y) return b.y > a.y ? 1 : -1;
  return 0;
}

/// Contribution of the triangle (a, b, c) to the signed crossing count of the ray from q towards -x: +1 where
/// the ray leaves through the front (the normal points along -x), -1 through the back, 0 when it misses. The
/// hit depth is the barycentric blend of the vertex depths; a hit at the query's own depth counts (ε1).
/// A triangle parallel to the ray is never counted.
__host__ __device__ inline int ray_crossing(GridPoint const& a, GridPoint const& b, GridPoint const& c,
                                            GridPoint const& q) {
  std::int64_t d_ab = 0;
  std::int64_t d_bc = 0;
  std::int64_t d_ca = 0;
  const int side = edge_side(a, b, q, d_ab);
  if (side == 0 || edge_side(b, c, q, d_bc) != side || edge_side(c, a, q, d_ca) != side) return 0;
  const std::int64_t total = d_ab + d_bc + d_ca;  // twice the projected area, whatever q is
  if (total == 0) return 0;
  // Weight of each vertex: the determinant of the opposite edge.
  const double depth =
      (double(d_bc) * double(a.x) + double(d_ca) * double(b.x) + double(d_ab) * double(c.x)) / double(total);
  const double lowest = double(a.x < b.x ? (a.x < c.x ? a.x : c.x) : (b.x < c.x ? b.x : c.x));
  const double highest = double(a.x > b.x ? (a.x > c.x ? a.x : c.x) : (b.x > c.x ? b.x : c.x));
  const double hit = fmin(fmax(depth, lowest), highest);
  return double(q.x) >= hit ? -side : 0;
}

/// l + v.x without cancellation when v points nearly along -x: |v⊥|² / (l - v.x) then.
__host__ __device__ inline double length_plus_x(double x, double y, double z, double length) {
  if (x >= 0.0) return length + x;
  return (y * y + z * z) / (length - x);
}

/// Half the signed area of the fan triangle (pole +x, a - q, b - q) on the unit sphere around q, in
/// (-π, π]: the edge a -> b's share of 2π times the boundary term. Its numerator is the determinant that
/// edge_side decides for the same edge, so the jumps of the two terms cancel exactly. 0 for a query on an
/// endpoint.
__host__ __device__ inline double fan_half_angle(GridPoint const& a, GridPoint const& b, GridPoint const& q) {
  std::int64_t numerator = 0;
  const int side = edge_side(a, b, q, numerator);
  const double v0x = double(a.x - q.x), v0y = double(a.y - q.y), v0z = double(a.z - q.z);
  const double v1x = double(b.x - q.x), v1y = double(b.y - q.y), v1z = double(b.z - q.z);
  const double l0 = sqrt(v0x * v0x + v0y * v0y + v0z * v0z);
  const double l1 = sqrt(v1x * v1x + v1y * v1y + v1z * v1z);
  if (l0 == 0.0 || l1 == 0.0) return 0.0;
  const double pi = 3.141592653589793;
  if (numerator == 0) {
    // The ray runs through an endpoint: the limit under the perturbation of edge_side.
    if (v0y == 0.0 && v0z == 0.0 && v0x < 0.0) {
      if (v1z != 0.0) return atan2(-v1z, -v1y);
      return v1y > 0.0 ? pi : 0.0;
    }
    if (v1y == 0.0 && v1z == 0.0 && v1x < 0.0) {
      if (v0z != 0.0) return atan2(v0z, -v0y);
      return v0y > 0.0 ? -pi : 0.0;
    }
  }
  const double den =
      length_plus_x(v0x, v0y, v0z, l0) * length_plus_x(v1x, v1y, v1z, l1) + (v0y * v1y + v0z * v1z);
  if (numerator == 0) return den < 0.0 ? side * pi : 0.0;  // grazing: a hemisphere when the ray cuts the edge
  return atan2(double(numerator), den);
}

/// Whether the ray from q towards -x can meet anything inside the binary16 box [lo, hi], padded outward by
/// one binary16 rounding step and `margin`: a test that never drops what the grid predicates accept.
__host__ __device__ inline bool ray_may_hit_box(Vec3 const& q, Vec3 const& lo, Vec3 const& hi, float margin) {
  // Relative step of binary16 (2^-10), its subnormal step (2^-24), and the snapping margin.
  const auto pad = [margin](float v) { return fabsf(v) * 0.0009765625f + 5.9604645e-8f + margin; };
  return q.x >= lo.x - pad(lo.x) && q.y >= lo.y - pad(lo.y) && q.y <= hi.y + pad(hi.y) &&
         q.z >= lo.z - pad(lo.z) && q.z <= hi.z + pad(hi.z);
}

/// 1 / (2π): the boundary term is this times the sum of the weighted fan half angles.
inline constexpr double kInverseTwoPi = 0.15915494309189535;

/// Whether the query can be evaluated: a NaN coordinate makes the winding number NaN.
__host__ __device__ inline bool is_evaluable(Vec3 const& q) { return q.x == q.x && q.y == q.y && q.z == q.z; }

/// The winding number from its two terms; NaN for a query that is not evaluable or whose walk was cut short.
__host__ __device__ inline float exact_winding_number(int crossings, double weighted_half_angles, bool valid) {
  if (!valid) return NAN;
  return static_cast<float>(double(crossings) + weighted_half_angles * kInverseTwoPi);
}
