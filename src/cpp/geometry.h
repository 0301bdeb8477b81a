#pragma once
// The two primitive types, the structure-of-arrays view the sorted primitives are read through, and each
// primitive's exact contribution to the generalized winding number and its Taylor terms.
#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>

#include "aabb.h"
#include "atan2.h"
#include "mat3x3.h"
#include "orientation.h"
#include "tensor3.h"
#include "vec3.h"

/// N primitives of type T as component arrays of N floats each, back to back: component k of primitive i
/// is data[k·N + i].
template <class T>
struct SoAView {
  const float* data;
  std::uint64_t count;
};

/// Coordinate of the primitive that load() returns past the end (float bits 0x7E967699).
inline constexpr float kSentinelCoordinate = 1e38f;

/// Smoothing of the point kernel, erf(x) - (2/√π)·x·e^(-x²): grows from 0 (≈ 4x³/(3√π)) towards 1.
__host__ __device__ inline float S_regularization(float x) {
  const float gaussian = exp2f((x * x) * -1.442695f);  // e^(-x²) with the fast base-2 exponential
  return fmaf(-1.1283792f * x, gaussian, erff(x));
}

namespace korvex {

/// Whether the edge vectors' cross product is exactly zero (coincident or collinear vertices).
template <class V>
__host__ __device__ inline auto has_zero_area(V const& p0, V const& p1, V const& p2) {
  const V n = V::cross(p1 - p0, p2 - p0);
  return n.x == 0.0f && n.y == 0.0f && n.z == 0.0f;
}

// Bounds on the float evaluation of solid_angle_term, as multiples of v = la·lb·lc (u = 2^-24). Its a, b, c
// are the differences rounded once, so det = a·(b × c) is within 8u of its permanent, and the permanent is at
// most 3√3·v; denom's four terms and three sums are within about 75u·v, allowing the device's approximate
// square root (3 ulp). Results below 2^-126 flush to zero: what that adds stays far below these bounds where
// v ≥ kSmallVolume (and the lengths are below 2^50).

/// A bound (128u) on the error of det relative to v: a smaller |det| may have the wrong sign or be a zero.
inline constexpr float kDetErrorBound = 0x1p-17f;
/// |det| + |denom| below this fraction of v: q lies near an edge between its vertices, where both are
/// small against their errors (at most 256u·v): the float angle's error bound there exceeds 2^-10.
inline constexpr float kIllConditioned = 0x1p-5f;
/// A v below which la, lb or lc may have lost precision to flushed squares.
inline constexpr float kSmallVolume = 0x1p-44f;

// Out of line, so that the eight-lane loops and most GPUs' walks keep their code and registers; inlined on
// sm_120 and newer, where the call would put the walk's registers on the stack.
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 1200
#define KORVEX_ACCURATE_TERM_LINKAGE __forceinline__
#else
#define KORVEX_ACCURATE_TERM_LINKAGE __attribute__((noinline)) inline
#endif

/// The solid angle over 4π for the queries the float evaluation cannot decide: 0 exactly when q lies in the
/// triangle's plane (on the closed triangle, where the one-sided limits cancel, or outside it, where the solid
/// angle is 0; on the GPU also within 2^-100 of the determinant's permanent); otherwise det with its exact sign, and
/// det and denom in double-double from the differences in double (exact unless a coordinate of q and of the vertex are
/// more than 2^29 apart in magnitude), so that the angle keeps float precision to within about 2^-80 of the triangle's
/// size from an edge.
__host__ __device__ KORVEX_ACCURATE_TERM_LINKAGE float accurate_solid_angle_term(Vec3 const& p0, Vec3 const& p1,
                                                                                 Vec3 const& p2, Vec3 const& q) {
  const double a[3] = {double(p0.x) - q.x, double(p0.y) - q.y, double(p0.z) - q.z};
  const double b[3] = {double(p1.x) - q.x, double(p1.y) - q.y, double(p1.z) - q.z};
  const double c[3] = {double(p2.x) - q.x, double(p2.y) - q.y, double(p2.z) - q.z};
  const OrientationInDouble orientation = orientation_in_double(a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]);
  const double det_in_double_double = triple_product(a, b, c).hi;
  int sign = orientation.det > 0.0 ? 1 : -1;
  if (!(fabs(orientation.det) > orientation.error_bound)) {
#if defined(__CUDA_ARCH__)
    // The GPU keeps its registers and stack for the walk: the double-double determinant (error below
    // 2^-100 of the permanent where the differences are exact) decides; closer than that counts as in the plane.
    const double bound = 0x1p-100 * (orientation.error_bound / kOrientationErrorBound);
    sign = det_in_double_double > bound ? 1 : (det_in_double_double < -bound ? -1 : 0);
#else
    sign = exact_orientation_sign(p0, p1, p2, q);
#endif
    if (sign == 0) return 0.0f;
  }
  const DoubleDouble la = square_root(dot_product(a, a));
  const DoubleDouble lb = square_root(dot_product(b, b));
  const DoubleDouble lc = square_root(dot_product(c, c));
  const DoubleDouble denom =
      ((la * lb) * lc + dot_product(a, b) * lc) + (dot_product(a, c) * lb + dot_product(b, c) * la);
  const double det = copysign(fabs(det_in_double_double), double(sign));
  // The float arctangent of the pair scaled by a power of two into float range: their ratio, and so the
  // angle, survives the rounding to float within a float rounding.
  int exponent = 0;
  frexp(fmax(fabs(det), fabs(denom.hi)), &exponent);
  return atan2f(float(ldexp(det, -exponent)), float(ldexp(denom.hi, -exponent))) * 0.15915494f;  // 1/(2π)
}

#undef KORVEX_ACCURATE_TERM_LINKAGE

/// Triangle::contributionToQuery, for one query (V = Vec3) or for lanes of triangles and queries: 0 for a
/// zero-area triangle and where q lies exactly in the triangle's plane, otherwise the solid angle over 4π.
/// The float evaluation serves every query whose result its error bounds decide; the rest (q on or within
/// rounding of the triangle's plane above it, or near an edge) take accurate_solid_angle_term.
template <class V>
__host__ __device__ inline auto solid_angle_term(V const& p0, V const& p1, V const& p2, V const& q) {
  using F = decltype(q.x);
  const V a = p0 - q;
  const V b = p1 - q;
  const V c = p2 - q;
  const F la = a.length();
  const F lb = b.length();
  const F lc = c.length();
  const F det = a.dot(V::cross(b, c));
  const F t = la * lb;
  const F u = a.dot(b) * lc;
  const F s1 = fmaf(t, lc, u);
  const F s2 = fmaf(lb, a.dot(c), s1);
  const F denom = fmaf(la, b.dot(c), s2);
  const F volume = t * lc;
  const F abs_det = fabsf(det);
  // Above the triangle (denom ≤ 0) the sign of det decides ±0.5, and a zero det puts q on the triangle.
  const auto sign_undecided = abs_det <= kDetErrorBound * volume && denom <= 0.0f;
  const auto ill_conditioned = abs_det + fabsf(denom) <= kIllConditioned * volume || volume < kSmallVolume;
  const auto zero_area = has_zero_area(p0, p1, p2);
  const auto in_double = (sign_undecided || ill_conditioned) && !zero_area;
  if constexpr (kLanesOf<F> == 1) {
    if (zero_area) return F(0.0f);
    if (in_double) return accurate_solid_angle_term(p0, p1, p2, q);
    return atan2f(det, denom) * 0.15915494f;  // 1/(2π)
  } else {
    const F angle = select(zero_area, F(0.0f), atan2f(det, denom) * 0.15915494f);
    if (!any_lane(in_double)) return angle;
    return with_lanes_replaced(angle, lane_bits(in_double), [&](unsigned l) {
      return accurate_solid_angle_term(p0.lane(l), p1.lane(l), p2.lane(l), q.lane(l));
    });
  }
}

/// 1 / (r²·r): the plain dipole's factor, beyond the smoothing.
template <class F>
__host__ __device__ inline F plain_dipole_factor(F r2, F r) {
  return 1.0f / (r2 * r);
}

/// PointNormal::contributionToQuery with d = position - q, for one query (V = Vec3) or for lanes, the factor of
/// 1/r³ from near(x, r2, r, inv_epsilon, coincident) with x = r·inv_epsilon. For one query, near is the smoothed
/// kernel and is called only where x < 2, 0 returned at once when coincident. For lanes, near is called for
/// every lane without a test (the caller's own test of the lanes within reach is the only one): it gives the
/// plain factor, the caller taking the lanes with x < 2 from the scalar form.
template <class V, class F, class Near>
__host__ __device__ inline F point_term(V const& d, V const& normal, F inv_epsilon, Near&& near) {
  const F r2 = d.length2();
  const auto coincident = r2 < 1e-18f;
  if (kLanesOf<F> == 1 && all_lanes(coincident)) return F(0.0f);
  const F r = sqrtf(r2);
  const F x = inv_epsilon * r;  // distance in units of epsilon
  F f;
  if (kLanesOf<F> == 1 && all_lanes(!(x < 2.0f))) {  // x ≥ 2 or NaN: the plain 1/r³
    f = plain_dipole_factor(r2, r);
  } else {
    f = near(x, r2, r, inv_epsilon, coincident);
  }
  return select(coincident, F(0.0f), f * (d.dot(normal) * 0.07957747f));  // 1/(4π)
}

}  // namespace korvex

/// Triangle with vertices counter-clockwise seen from its front.
struct Triangle {
  Vec3 p0, p1, p2;

  /// Distance beyond a node's radius within which its expansion is not used: none for triangles.
  __host__ __device__ static float far_field_reach(float /*inv_epsilon*/) { return 0.0f; }

  /// Primitive i of the view when i < n, otherwise the sentinel (all coordinates 1e38) without reading.
  __host__ __device__ static Triangle load(SoAView<Triangle> const& view, unsigned i, unsigned n) {
    if (i >= n) {
      const Vec3 s{kSentinelCoordinate, kSentinelCoordinate, kSentinelCoordinate};
      return {s, s, s};
    }
    const float* d = view.data + i;
    const std::uint64_t stride = view.count;
    return {{d[0], d[stride], d[2 * stride]},
            {d[3 * stride], d[4 * stride], d[5 * stride]},
            {d[6 * stride], d[7 * stride], d[8 * stride]}};
  }

  /// ((p0 + p1) + p2) / 3.
  __host__ __device__ Vec3 centroid() const { return ((p0 + p1) + p2) / 3.0f; }

  /// 0.5 · (e1 × e2): the area-weighted normal.
  __host__ __device__ Vec3 get_scaled_normal() const { return Vec3::cross(p1 - p0, p2 - p0) * 0.5f; }

  /// The area, 0.5 · |e1 × e2|.
  __host__ __device__ float get_weight() const { return Vec3::cross(p1 - p0, p2 - p0).length() * 0.5f; }

  /// Distance from c to the farthest vertex.
  __host__ __device__ float max_distance_to(Vec3 const& c) const {
    return sqrtf(fmaxf((p0 - c).length2(), fmaxf((p1 - c).length2(), (p2 - c).length2())));
  }

  /// Float bounds rounded to nearest binary16, centred on the centroid, radius to the farthest vertex.
  __host__ __device__ AABB get_aabb() const {
    const Vec3 lo{fminf(p0.x, fminf(p1.x, p2.x)), fminf(p0.y, fminf(p1.y, p2.y)), fminf(p0.z, fminf(p1.z, p2.z))};
    const Vec3 hi{fmaxf(p0.x, fmaxf(p1.x, p2.x)), fmaxf(p0.y, fmaxf(p1.y, p2.y)), fmaxf(p0.z, fmaxf(p1.z, p2.z))};
    const Vec3 g = centroid();
    return {Vec3_f16::from_float(lo), Vec3_f16::from_float(hi), g, __float2half_rn(max_distance_to(g))};
  }

  /// Whether the edge vectors' cross product is exactly zero (coincident or collinear vertices).
  __host__ __device__ bool has_zero_area() const { return korvex::has_zero_area(p0, p1, p2); }

  /// Signed solid angle seen from q over 4π (van Oosterom and Strackee 1983): positive behind the front.
  /// A query exactly on the triangle (a vertex, an edge or the face, decided in exact arithmetic on the float
  /// coordinates) and a zero-area triangle give 0, the mean of the one-sided limits: a query on a closed
  /// surface thus gets the fraction of directions that point inside (0.5 on a face). inv_epsilon is not used.
  __host__ __device__ float contributionToQuery(Vec3 const& q, float /*inv_epsilon*/) const {
    return korvex::solid_angle_term(p0, p1, p2, q);
  }

  /// One triangle's three expansion orders about `center`; all zero when `valid` is false. Exact for a
  /// flat triangle: its first moment is area times centroid offset, and the mean over the three edge
  /// midpoints integrates every quadratic exactly.
  __host__ __device__ void get_tailor_terms(Vec3 const& center, bool valid, Vec3& zero_order, Mat3x3& first_order,
                                            Tensor3_compressed& second_order) const {
    if (!valid) {
      zero_order = {};
      first_order = {};
      second_order = {};
      return;
    }
    const Vec3 area = get_scaled_normal();
    zero_order = area;
    const Vec3 g = ((p0 + p1) + p2) * 0.33333334f;
    first_order = (g - center).outer_product(area);
    const Vec3 m01 = (p0 + p1) * 0.5f;
    const Vec3 m12 = (p1 + p2) * 0.5f;
    const Vec3 m02 = (p0 + p2) * 0.5f;
    const SymMat3x3 s = ((m01 - center).symmetric_outer_product() + (m12 - center).symmetric_outer_product() +
                         (m02 - center).symmetric_outer_product()) *
                        0.33333334f;
    const float pairs[6] = {s.xx, s.xy, s.xz, s.yy, s.yz, s.zz};
    const float normal[3] = {area.x, area.y, area.z};
    for (int p = 0; p < 6; ++p) {
      for (int k = 0; k < 3; ++k) second_order.m[3 * p + k] = normal[k] * (0.5f * pairs[p]);
    }
  }
};

/// Oriented point: `normal` points outward and its length is the area the point stands for.
struct PointNormal {
  Vec3 position;
  Vec3 normal;

  /// Distance beyond a node's radius within which its expansion is not used: 2·epsilon, where the kernel
  /// is smoothed and the plain dipole expansion does not hold (0 for epsilon 0).
  __host__ __device__ static float far_field_reach(float inv_epsilon) { return 2.0f / inv_epsilon; }

  /// Primitive i of the view when i < n, otherwise the sentinel (position 1e38, normal 0) without reading.
  __host__ __device__ static PointNormal load(SoAView<PointNormal> const& view, unsigned i, unsigned n) {
    if (i >= n) return {{kSentinelCoordinate, kSentinelCoordinate, kSentinelCoordinate}, {0.0f, 0.0f, 0.0f}};
    const float* d = view.data + i;
    const std::uint64_t stride = view.count;
    return {{d[0], d[stride], d[2 * stride]}, {d[3 * stride], d[4 * stride], d[5 * stride]}};
  }

  __host__ __device__ AABB get_aabb() const { return position.get_aabb(); }

  __host__ __device__ float max_distance_to(Vec3 const& c) const { return (position - c).length(); }

  /// Dipole of moment `normal` over 4π r³, smoothed by S_regularization within 2·epsilon; 0 closer than 1e-9.
  __host__ __device__ float contributionToQuery(Vec3 const& q, float inv_epsilon) const {
    return korvex::point_term(position - q, normal, inv_epsilon, SmoothedFactor{});
  }

  /// The factor within 2·epsilon (x < 2): the small-x limit of S(x)/r³ below x = 0.1, otherwise S(x)/r³.
  struct SmoothedFactor {
    __host__ __device__ float operator()(float x, float r2, float r, float inv_epsilon, bool /*coincident*/) const {
      if (x < 0.1f) return (inv_epsilon * (inv_epsilon * inv_epsilon)) * 0.75225276f;  // ε⁻³·4/(3√π)
      return S_regularization(x) / (r2 * r);
    }
  };

  /// The point's three expansion orders about `center`; all zero when `valid` is false.
  __host__ __device__ void get_tailor_terms(Vec3 const& center, bool valid, Vec3& zero_order, Mat3x3& first_order,
                                            Tensor3_compressed& second_order) const {
    if (!valid) {
      zero_order = {};
      first_order = {};
      second_order = {};
      return;
    }
    const Vec3 r = position - center;
    zero_order = normal;
    first_order = r.outer_product(normal);
    const float offset[3] = {r.x, r.y, r.z};
    const float n[3] = {normal.x, normal.y, normal.z};
    for (unsigned p = 0; p < 6; ++p) {
      const float half_product = 0.5f * offset[offset_pair_first(p)] * offset[offset_pair_second(p)];
      for (unsigned k = 0; k < 3; ++k) second_order.m[3 * p + k] = n[k] * half_product;
    }
  }
};

static_assert(sizeof(Triangle) == 36 && alignof(Triangle) == 4);
static_assert(sizeof(PointNormal) == 24 && alignof(PointNormal) == 4);
static_assert(sizeof(SoAView<Triangle>) == 16 && sizeof(SoAView<PointNormal>) == 16);
