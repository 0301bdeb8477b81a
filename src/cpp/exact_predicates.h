#pragma once
// Exact winding numbers as the signed crossing count of one ray plus a term over the boundary edges. In the
// ray's frame the ray leaves the query towards -x; the boundary term is the sum of the spherical "fan"
// triangles that join each boundary edge to the pole +x. Both terms are decided on an integer grid by the same
// 2x2 determinant in 64-bit integers, with ties broken by one symbolic perturbation of the query, so that the
// integer part never disagrees with the boundary term: the result is the exact winding number of the snapped
// surface. Any of the six axis directions may serve as the ray: each is taken to -x by a rotation of the grid.
#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "aabb.h"
#include "atan2.h"
#include "atan2_double.h"
#include "lanewise.h"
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

/// A point in the surface's own coordinates, in double: the float inputs exactly.
struct RealPoint {
  double x, y, z;
};

/// A boundary edge a -> b on the grid with its multiplicity (the net number of triangles running it a -> b),
/// and its endpoints as the surface gives them (in float, before snapping).
struct BoundaryEdge {
  int a[3];
  int b[3];
  int weight;
  float from[3];
  float to[3];

  __host__ __device__ GridPoint start() const { return {a[0], a[1], a[2]}; }
  __host__ __device__ GridPoint end() const { return {b[0], b[1], b[2]}; }
  __host__ __device__ RealPoint real_start() const { return {from[0], from[1], from[2]}; }
  __host__ __device__ RealPoint real_end() const { return {to[0], to[1], to[2]}; }
};

/// The map from the surface's coordinates to the grid: the box centre goes to 0 and the largest half-extent
/// to kExactVertexLimit. Round to nearest even, in double, identically on every device.
struct ExactGrid {
  double center[3];
  double scale;
  /// The surface's box in its own coordinates (for choosing a short ray).
  float lo[3];
  float hi[3];

  /// Grid coordinate of v on `axis`, before rounding.
  __host__ __device__ double unrounded(float v, int axis) const { return (double(v) - center[axis]) * scale; }
  /// Grid coordinate of v on `axis`, clamped to ±limit; NaN goes to 0.
  __host__ __device__ double snap(float v, int axis, double limit) const {
    const double scaled = unrounded(v, axis);
    if (!(scaled == scaled)) return 0.0;
    return rint(scaled < -limit ? -limit : (scaled > limit ? limit : scaled));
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

/// The ray directions -x, +x, -y, +y, -z, +z, and the choice of one per query.
inline constexpr int kRayDirections = 6;
inline constexpr int kAutomaticRay = -1;

/// p (a grid or a real point) in the frame where the ray `Direction` runs towards -x: a cyclic permutation of
/// the axes, with two signs flipped for the + directions, so every map is a rotation and keeps orientations.
template <int Direction, class Point>
__host__ __device__ inline Point to_ray_frame(Point const& p) {
  if constexpr (Direction == 0) {
    return p;
  } else if constexpr (Direction == 1) {
    return {-p.x, -p.y, p.z};
  } else if constexpr (Direction == 2) {
    return {p.y, p.z, p.x};
  } else if constexpr (Direction == 3) {
    return {-p.y, -p.z, p.x};
  } else if constexpr (Direction == 4) {
    return {p.z, p.x, p.y};
  } else {
    return {-p.z, -p.x, p.y};
  }
}

/// The direction towards the nearest face of the surface's box (away from it for a query outside): the ray
/// that meets the fewest boxes.
__host__ __device__ inline int shortest_ray(ExactGrid const& grid, Vec3 const& q) {
  const float reach[kRayDirections] = {q.x - grid.lo[0], grid.hi[0] - q.x, q.y - grid.lo[1],
                                       grid.hi[1] - q.y, q.z - grid.lo[2], grid.hi[2] - q.z};
  int best = 0;
  float shortest = reach[0];
  for (int d = 1; d < kRayDirections; ++d) {
    if (reach[d] < shortest) best = d, shortest = reach[d];
  }
  return best;
}

/// Calls use(std::integral_constant<int, d>{}) for the direction d in 0 to 5; `use` may be host or device
/// code (the check of the caller's execution space is left to the instantiation).
#if defined(__CUDACC__)
#pragma nv_exec_check_disable
#endif
template <class Use>
__host__ __device__ inline decltype(auto) with_ray_direction(int direction, Use&& use) {
  switch (direction) {
    case 1: return use(std::integral_constant<int, 1>{});
    case 2: return use(std::integral_constant<int, 2>{});
    case 3: return use(std::integral_constant<int, 3>{});
    case 4: return use(std::integral_constant<int, 4>{});
    case 5: return use(std::integral_constant<int, 5>{});
    default: return use(std::integral_constant<int, 0>{});
  }
}

/// Side of the query q against the edge a -> b seen along the ray: the sign of
/// D = (b.y - a.y)(q.z - a.z) - (b.z - a.z)(q.y - a.y). A zero D is decided by perturbing the query by
/// (ε1, ε2, ε3), ε3 ≪ ε2 ≪ ε1: first sign(a.z - b.z), then sign(b.y - a.y); 0 only for an edge parallel to
/// the ray. Reversing the edge flips the sign, so exactly one of two triangles sharing an edge claims a ray
/// through it. `determinant` receives D.
__host__ __device__ __forceinline__ int edge_side(GridPoint const& a, GridPoint const& b, GridPoint const& q,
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
__host__ __device__ __forceinline__ int ray_crossing(GridPoint const& a, GridPoint const& b, GridPoint const& c,
                                            GridPoint const& q) {
  // Cheap rejections first: q strictly beside the triangle's projection, or strictly in front of all of it,
  // stays so under the perturbation, so the tests below would give 0 as well.
  const auto beyond = [](std::int64_t v, std::int64_t p0, std::int64_t p1, std::int64_t p2) {
    return (v < p0 && v < p1 && v < p2) || (v > p0 && v > p1 && v > p2);
  };
  if (beyond(q.y, a.y, b.y, c.y) || beyond(q.z, a.z, b.z, c.z)) return 0;
  if (q.x < a.x && q.x < b.x && q.x < c.x) return 0;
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
  const double hit = depth < lowest ? lowest : (depth > highest ? highest : depth);
  return double(q.x) >= hit ? -side : 0;
}

namespace korvex {

/// l + v.x without cancellation when v points nearly along -x: |v⊥|² / (l - v.x) then. For one double or
/// for lanes of doubles.
template <class D>
__host__ __device__ inline D length_plus_x(D x, D y, D z, D length) {
  const auto ahead = x >= 0.0;
  if (all_lanes(ahead)) return length + x;
  return select(ahead, length + x, (y * y + z * z) / (length - x));
}

/// The length of v, for one double or for lanes.
template <class D>
__host__ __device__ inline D fan_length(D x, D y, D z) {
  return sqrt(x * x + y * y + z * z);
}

/// The fan triangle's denominator from v0 = a - q and v1 = b - q in the ray's frame and their lengths, for
/// one edge or for lanes of edges.
template <class D>
__host__ __device__ inline D fan_denominator(D v0x, D v0y, D v0z, D v1x, D v1y, D v1z, D l0, D l1) {
  return length_plus_x(v0x, v0y, v0z, l0) * length_plus_x(v1x, v1y, v1z, l1) + (v0y * v1y + v0z * v1z);
}

}  // namespace korvex

inline constexpr double kPi = 3.141592653589793;

/// The limit of an edge's fan half angle when the ray runs exactly through its start (`through_start`) or its
/// end, under edge_side's perturbation: a lune between two meridians, from the other endpoint's transverse
/// offsets (y, z) as seen from the query.
template <class C>
__host__ __device__ inline double half_angle_through_endpoint(bool through_start, C y, C z) {
  if (through_start) return z != 0 ? korvex::precise_atan2(-double(z), -double(y)) : (y > 0 ? kPi : 0.0);
  return z != 0 ? korvex::precise_atan2(double(z), -double(y)) : (y > 0 ? -kPi : 0.0);
}

/// Half the signed area of the fan triangle (pole +x, a - q, b - q) on the unit sphere around q, in
/// (-π, π]: the edge a -> b's share of 2π times the boundary term. Its numerator is the determinant that
/// edge_side decides for the same edge, so the jumps of the two terms cancel exactly. A query on an endpoint
/// takes the limit under edge_side's perturbation (the perturbed query sees that endpoint along the ray).
__host__ __device__ inline double fan_half_angle(GridPoint const& a, GridPoint const& b, GridPoint const& q) {
  std::int64_t numerator = 0;
  const int side = edge_side(a, b, q, numerator);
  const double v0x = double(a.x - q.x), v0y = double(a.y - q.y), v0z = double(a.z - q.z);
  const double v1x = double(b.x - q.x), v1y = double(b.y - q.y), v1z = double(b.z - q.z);
  if (numerator == 0) {
    // The ray runs through an endpoint (or starts on it): the limit under the perturbation of edge_side.
    if (v0y == 0.0 && v0z == 0.0 && v0x <= 0.0) return half_angle_through_endpoint(true, v1y, v1z);
    if (v1y == 0.0 && v1z == 0.0 && v1x <= 0.0) return half_angle_through_endpoint(false, v0y, v0z);
  }
  const double l0 = korvex::fan_length(v0x, v0y, v0z);
  const double l1 = korvex::fan_length(v1x, v1y, v1z);
  const double den = korvex::fan_denominator(v0x, v0y, v0z, v1x, v1y, v1z, l0, l1);
  if (numerator == 0) return den < 0.0 ? side * kPi : 0.0;  // grazing: a hemisphere when the ray cuts the edge
  return korvex::precise_atan2(double(numerator), den);
}

/// consistent_fan_half_angle where the real fan (`angle`, from the real offsets v0, v1) is not settled: the
/// limit when the real ray runs through an endpoint, and the branch nearest the grid's value.
__host__ __device__ inline double unsettled_fan_half_angle(GridPoint const& a, GridPoint const& b, GridPoint const& q,
                                                           double v0x, double v0y, double v0z, double v1x,
                                                           double v1y, double v1z, double angle) {
  double h = angle;
  if (v0y == 0.0 && v0z == 0.0 && v0x <= 0.0) {
    h = half_angle_through_endpoint(true, v1y, v1z);  // the ray runs through an endpoint (or starts on it)
  } else if (v1y == 0.0 && v1z == 0.0 && v1x <= 0.0) {
    h = half_angle_through_endpoint(false, v0y, v0z);
  }
  const double turns = rint((fan_half_angle(a, b, q) - h) * (0.5 / kPi));
  return h + 2.0 * kPi * turns;
}

namespace korvex {

/// A fan half angle at real offsets, and whether snapping cannot have moved it across its jump.
template <class D>
struct RealFan {
  D angle;
  decltype(D() < D()) settled;
};

/// Whether the fan's numerator (v0y v1z - v0z v1y at the real offsets) exceeds what snapping can change
/// (`step`, the grid's step, on every coordinate): the real and grid configurations then lie on one branch.
template <class D>
__host__ __device__ inline auto fan_settled(D numerator, D v0y, D v0z, D v1y, D v1z, D step) {
  const D reach = step * (fabs(v0y) + fabs(v0z) + fabs(v1y) + fabs(v1z) + D(2.0) * step);
  return fabs(numerator) > D(1.5) * reach;
}

/// The fan half angle at the real offsets v0 = a - q, v1 = b - q (ray frame), for one edge or for lanes of
/// edges, and whether it is settled (fan_settled).
template <class D>
__host__ __device__ inline RealFan<D> real_fan(D v0x, D v0y, D v0z, D v1x, D v1y, D v1z, D step) {
  const D l0 = fan_length(v0x, v0y, v0z);
  const D l1 = fan_length(v1x, v1y, v1z);
  const D numerator = v0y * v1z - v0z * v1y;
  const D angle = precise_atan2(numerator, fan_denominator(v0x, v0y, v0z, v1x, v1y, v1z, l0, l1));
  return {angle, fan_settled(numerator, v0y, v0z, v1y, v1z, step)};
}

}  // namespace korvex

/// The same half angle at the surface's own coordinates: `ra`, `rb` and `rq` are a, b and q before snapping
/// (in the ray's frame, like the grid points), `step` the grid's step in those units, so that the value carries
/// no snapping error; only its branch comes from the grid. The half angle jumps by 2π where the numerator
/// changes sign with the ray cutting the edge, and the crossings jump by one where the grid decides that. Where
/// the real fan is settled (korvex::real_fan) it is the value; elsewhere (within a few grid steps of the ray's
/// sweep across the edge or of a ray through an endpoint) the real value is taken on the branch nearest the
/// grid's value. Two edges that meet at a vertex then differ from the grid by opposite amounts and pick
/// opposite branches, so their sum keeps the grid's jump: the two terms still cancel.
__host__ __device__ inline double consistent_fan_half_angle(GridPoint const& a, GridPoint const& b, GridPoint const& q,
                                                            RealPoint const& ra, RealPoint const& rb,
                                                            RealPoint const& rq, double step) {
  const double v0x = ra.x - rq.x, v0y = ra.y - rq.y, v0z = ra.z - rq.z;
  const double v1x = rb.x - rq.x, v1y = rb.y - rq.y, v1z = rb.z - rq.z;
  const korvex::RealFan<double> fan = korvex::real_fan(v0x, v0y, v0z, v1x, v1y, v1z, step);
  return fan.settled ? fan.angle : unsettled_fan_half_angle(a, b, q, v0x, v0y, v0z, v1x, v1y, v1z, fan.angle);
}

/// The fan half angle of a segment that the ray passes well clear of (no grid: its value is continuous there),
/// at real coordinates in the ray's frame.
__host__ __device__ inline double clear_fan_half_angle(RealPoint const& ra, RealPoint const& rb, RealPoint const& rq) {
  const double v0x = ra.x - rq.x, v0y = ra.y - rq.y, v0z = ra.z - rq.z;
  const double v1x = rb.x - rq.x, v1y = rb.y - rq.y, v1z = rb.z - rq.z;
  const double l0 = korvex::fan_length(v0x, v0y, v0z);
  const double l1 = korvex::fan_length(v1x, v1y, v1z);
  return korvex::precise_atan2(v0y * v1z - v0z * v1y, korvex::fan_denominator(v0x, v0y, v0z, v1x, v1y, v1z, l0, l1));
}

/// A tree box for the ray test, in float: the binary16 box padded outward by one binary16 rounding step and a
/// margin, so that testing it never drops what the grid predicates accept.
struct RayBox {
  Vec3 lo;
  Vec3 hi;

  __host__ __device__ static RayBox padded(Vec3_f16 const& lo16, Vec3_f16 const& hi16, float margin) {
    // Relative step of binary16 (2^-10), its subnormal step (2^-24), and the margin.
    const auto pad = [margin](float v) { return fabsf(v) * 0.0009765625f + 5.9604645e-8f + margin; };
    const Vec3 lo = Vec3::from_f16(lo16);
    const Vec3 hi = Vec3::from_f16(hi16);
    return {{lo.x - pad(lo.x), lo.y - pad(lo.y), lo.z - pad(lo.z)}, {hi.x + pad(hi.x), hi.y + pad(hi.y), hi.z + pad(hi.z)}};
  }
};

/// Whether the ray from q in `Direction` can meet anything inside the box.
template <int Direction>
__host__ __device__ __forceinline__ bool ray_may_hit_box(Vec3 const& q, RayBox const& box) {
  const bool in_x = q.x >= box.lo.x && q.x <= box.hi.x;
  const bool in_y = q.y >= box.lo.y && q.y <= box.hi.y;
  const bool in_z = q.z >= box.lo.z && q.z <= box.hi.z;
  if constexpr (Direction == 0) {
    return in_y && in_z && q.x >= box.lo.x;
  } else if constexpr (Direction == 1) {
    return in_y && in_z && q.x <= box.hi.x;
  } else if constexpr (Direction == 2) {
    return in_x && in_z && q.y >= box.lo.y;
  } else if constexpr (Direction == 3) {
    return in_x && in_z && q.y <= box.hi.y;
  } else if constexpr (Direction == 4) {
    return in_x && in_y && q.z >= box.lo.z;
  } else {
    return in_x && in_y && q.z <= box.hi.z;
  }
}

/// Crossing of the ray `Direction` from q (grid coordinates) with a grid triangle.
template <int Direction>
__host__ __device__ __forceinline__ int triangle_crossing(GridTriangle const& t, GridPoint const& q) {
  return ray_crossing(to_ray_frame<Direction>(t.vertex(0)), to_ray_frame<Direction>(t.vertex(1)),
                      to_ray_frame<Direction>(t.vertex(2)), to_ray_frame<Direction>(q));
}

/// Weighted fan half angle of a boundary edge for the ray `Direction` from q (grid coordinates), on the grid.
template <int Direction>
__host__ __device__ inline double edge_half_angle(BoundaryEdge const& e, GridPoint const& q) {
  return double(e.weight) *
         fan_half_angle(to_ray_frame<Direction>(e.start()), to_ray_frame<Direction>(e.end()), to_ray_frame<Direction>(q));
}

/// Weighted fan half angle of a boundary edge for the ray `Direction` from the query at `real` (the surface's
/// coordinates) snapped to g, at the real coordinates with the grid's branch (consistent_fan_half_angle; `step`
/// is the grid's step in the surface's units).
template <int Direction>
__host__ __device__ inline double consistent_edge_half_angle(BoundaryEdge const& e, GridPoint const& g,
                                                             RealPoint const& real, double step) {
  return double(e.weight) * consistent_fan_half_angle(
                                to_ray_frame<Direction>(e.start()), to_ray_frame<Direction>(e.end()),
                                to_ray_frame<Direction>(g), to_ray_frame<Direction>(e.real_start()),
                                to_ray_frame<Direction>(e.real_end()), to_ray_frame<Direction>(real), step);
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
