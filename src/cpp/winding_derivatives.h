#pragma once
// Derivatives of the winding number's terms: of one triangle's solid angle and one point's dipole with respect
// to the query and to the primitive (its corners; its position and scaled normal), and of a stored second-order
// expansion with respect to the query. They differentiate the functions the terms evaluate (geometry.h,
// kernels/node_approx.h) in float; a query on a triangle, on a point or at a zero-area triangle has a zero
// derivative, like its term.
#include <cuda_runtime.h>

#include <cmath>

#include "geometry.h"
#include "tailor_coefficients.h"
#include "tensor3.h"
#include "vec3.h"

namespace korvex {

/// 1/(4π), the factor of the dipole.
inline constexpr float kInverseFourPi = 0.07957747f;

/// A vector of doubles with the operations of Vec3 that the derivatives use: sums of many terms that must cancel
/// (a closed mesh's vertex, off the surface) are taken in double.
struct Double3 {
  double x, y, z;

  __host__ __device__ static Double3 of(Vec3 const& v) { return {v.x, v.y, v.z}; }
  __host__ __device__ Vec3 to_float() const {
    return {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
  }
  __host__ __device__ Double3 operator+(Double3 const& b) const { return {x + b.x, y + b.y, z + b.z}; }
  __host__ __device__ Double3 operator-(Double3 const& b) const { return {x - b.x, y - b.y, z - b.z}; }
  __host__ __device__ Double3 operator*(double s) const { return {x * s, y * s, z * s}; }
  __host__ __device__ Double3& operator+=(Double3 const& b) { return *this = *this + b; }
  __host__ __device__ double dot(Double3 const& b) const { return x * b.x + y * b.y + z * b.z; }
  __host__ __device__ double length() const { return sqrt(dot(*this)); }
  __host__ __device__ static Double3 cross(Double3 const& a, Double3 const& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
  }
};

/// The derivatives of one triangle's term with respect to its corners p0, p1, p2 (the derivative with respect
/// to the query is minus their sum), in the precision of V (Vec3 or Double3).
template <class V>
struct CornerGradients {
  V p0, p1, p2;

  __host__ __device__ V query() const { return ((p0 + p1) + p2) * -1.0f; }
};

/// d/dp_k of atan2(det, denom) / (2π), with a = p0 - q, b = p1 - q, c = p2 - q, det = a·(b×c) and
/// denom = |a||b||c| + (a·b)|c| + (a·c)|b| + (b·c)|a| (van Oosterom and Strackee 1983). Zero where the term is
/// (q on the triangle's face, a vertex or a zero-area triangle).
template <class V>
__host__ __device__ inline CornerGradients<V> triangle_term_gradients(V const& p0, V const& p1, V const& p2,
                                                                      V const& q) {
  using F = decltype(q.x);
  const V a = p0 - q, b = p1 - q, c = p2 - q;
  const F la = a.length(), lb = b.length(), lc = c.length();
  const F ab = a.dot(b), ac = a.dot(c), bc = b.dot(c);
  const F det = a.dot(V::cross(b, c));
  const F denom = la * lb * lc + ab * lc + ac * lb + bc * la;
  const F norm = det * det + denom * denom;
  const V zero{F(0), F(0), F(0)};
  if (!(norm > F(0)) || !(la > F(0) && lb > F(0) && lc > F(0)) || (det == F(0) && denom <= F(0)) ||
      korvex::has_zero_area(p0, p1, p2)) {
    return {zero, zero, zero};
  }
  const F s = F(0.15915494309189535) / norm;  // 1/(2π)
  const F d_det = denom * s, d_denom = -det * s;
  // d det / da = b×c (cyclic); d denom / da = (|b||c| + b·c) a/|a| + |c| b + |b| c (cyclic).
  const V ga = V::cross(b, c) * d_det + (a * ((lb * lc + bc) / la) + b * lc + c * lb) * d_denom;
  const V gb = V::cross(c, a) * d_det + (b * ((la * lc + ac) / lb) + a * lc + c * la) * d_denom;
  const V gc = V::cross(a, b) * d_det + (c * ((la * lb + ab) / lc) + a * lb + b * la) * d_denom;
  return {ga, gb, gc};
}

/// The derivatives of one point's term with respect to its position (minus that with respect to the query) and
/// to its scaled normal.
struct PointGradients {
  Vec3 position;
  Vec3 normal;
};

/// d/dp and d/dn of n·(p - q) f(r) / (4π), r = |p - q|, with f the dipole's factor of PointNormal: 1/r³ beyond
/// 2·epsilon, S(r/epsilon)/r³ within (its small-r limit below 0.1·epsilon), 0 closer than 1e-9.
__host__ __device__ inline PointGradients point_term_gradients(PointNormal const& point, Vec3 const& q,
                                                               float inv_epsilon) {
  const Vec3 d = point.position - q;
  const float r2 = d.length2();
  if (!(r2 >= 1e-18f)) return {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
  const float r = sqrtf(r2);
  const float x = inv_epsilon * r;
  float f, f_per_r;  // the factor and its derivative over r
  if (!(x < 2.0f)) {
    f = 1.0f / (r2 * r);
    f_per_r = -3.0f * f / r2;
  } else if (x < 0.1f) {
    const float e2 = inv_epsilon * inv_epsilon;
    f = (inv_epsilon * e2) * 0.75225276f;          // ε⁻³·4/(3√π)
    f_per_r = -(inv_epsilon * e2 * e2) * 0.9027033f;  // d/dr of ε⁻³·4/(3√π)·(1 - 3x²/5), over r
  } else {
    const float gaussian = expf(-x * x);
    const float smoothing = S_regularization(x);
    f = smoothing / (r2 * r);
    // S'(x) = 4x²e^(-x²)/√π, dx/dr = 1/ε.
    f_per_r = (2.2567583f * x * x * gaussian * inv_epsilon / (r2 * r) - 3.0f * f / r) / r;
  }
  const float nd = point.normal.dot(d);
  return {(point.normal * f + d * (nd * f_per_r)) * kInverseFourPi, d * (f * kInverseFourPi)};
}

/// d/dq of a triangle's term, in double: near a sliver its three corners' derivatives are thousands of times
/// their sum (a box 1 x 3e-4 x 3e-4 seen from inside), which float would lose.
__host__ __device__ inline Vec3 query_gradient(Triangle const& t, Vec3 const& q, float /*inv_epsilon*/) {
  return triangle_term_gradients(Double3::of(t.p0), Double3::of(t.p1), Double3::of(t.p2), Double3::of(q))
      .query()
      .to_float();
}

/// d/dq of a point's term.
__host__ __device__ inline Vec3 query_gradient(PointNormal const& p, Vec3 const& q, float inv_epsilon) {
  return point_term_gradients(p, q, inv_epsilon).position * -1.0f;
}

/// d/dq of the far-field value at q of the expansion about `center` (widened from its stored form): with
/// r = center - q, R = |r|, h = 6b + 3e, the value is (1/4π)·[Z·r/R³ + (tr F·R² - 3 rᵀF r)/R⁵ +
/// (15 S(r, r, r) - (h·r) R²)/R⁷], differentiated with respect to r and negated.
__host__ __device__ inline Vec3 expansion_gradient(Vec3 const& q, Vec3 const& center, TailorCoefficients const& c) {
  const Vec3 r = center - q;
  const float rr[3] = {r.x, r.y, r.z};
  const float R2 = r.length2();
  const float inv_R2 = 1.0f / R2;
  const float inv_R = sqrtf(inv_R2);
  const float inv_R3 = inv_R * inv_R2, inv_R5 = inv_R3 * inv_R2, inv_R7 = inv_R5 * inv_R2, inv_R9 = inv_R7 * inv_R2;
  float grad[3];
  // Order 0.
  const Vec3& Z = c.zero_order;
  const float zr = Z.dot(r);
  // Order 1: F(i, j) at m[3i + j].
  const float* F = c.first_order.m;
  const float trace = F[0] + F[4] + F[8];
  float Fr[3], FTr[3];
  for (int i = 0; i < 3; ++i) {
    Fr[i] = F[3 * i] * rr[0] + F[3 * i + 1] * rr[1] + F[3 * i + 2] * rr[2];
    FTr[i] = F[i] * rr[0] + F[3 + i] * rr[1] + F[6 + i] * rr[2];
  }
  const float rFr = rr[0] * Fr[0] + rr[1] * Fr[1] + rr[2] * Fr[2];
  // Order 2: S(a, b, k) at 3·pair(a, b) + k; h = 6b + 3e, b_a = Σ_k S(a, k, k), e_k = Σ_a S(a, a, k).
  const float* S = c.second_order.m;
  float h[3] = {0.0f, 0.0f, 0.0f}, pair_r[3] = {0.0f, 0.0f, 0.0f}, normal_r[3] = {0.0f, 0.0f, 0.0f};
  float cubic = 0.0f;
  for (unsigned p = 0; p < 6; ++p) {
    const unsigned a = offset_pair_first(p), b = offset_pair_second(p);
    const float weight = a == b ? 1.0f : 2.0f;  // the pair {a, b} stands for (a, b) and (b, a)
    for (unsigned k = 0; k < 3; ++k) {
      const float s = S[3 * p + k];
      if (b == k) h[a] += 6.0f * s;
      if (a != b && a == k) h[b] += 6.0f * s;
      if (a == b) h[k] += 3.0f * s;
      const float rab = rr[a] * rr[b];
      cubic += weight * s * rab * rr[k];
      normal_r[k] += weight * s * rab;  // Σ_ab S(a, b, k) r_a r_b
      // Σ_bk S(m, b, k) r_b r_k for m = a (and m = b when a ≠ b)
      pair_r[a] += s * rr[b] * rr[k];
      if (a != b) pair_r[b] += s * rr[a] * rr[k];
    }
  }
  const float hr = h[0] * rr[0] + h[1] * rr[1] + h[2] * rr[2];
  for (int m = 0; m < 3; ++m) {
    const float zero = (m == 0 ? Z.x : m == 1 ? Z.y : Z.z) * inv_R3 - 3.0f * zr * rr[m] * inv_R5;
    const float first = -3.0f * trace * rr[m] * inv_R5 - 3.0f * (Fr[m] + FTr[m]) * inv_R5 + 15.0f * rFr * rr[m] * inv_R7;
    const float second = 15.0f * (2.0f * pair_r[m] + normal_r[m]) * inv_R7 - 105.0f * cubic * rr[m] * inv_R9 -
                         h[m] * inv_R5 + 5.0f * hr * rr[m] * inv_R7;
    grad[m] = -(zero + first + second) * kInverseFourPi;
  }
  return {grad[0], grad[1], grad[2]};
}

/// expansion_gradient of a stored expansion.
__host__ __device__ inline Vec3 expansion_gradient(Vec3 const& q, Vec3 const& center, TailorCoefficientsF16 const& c) {
  return expansion_gradient(q, center, TailorCoefficients::from_f16(c));
}

}  // namespace korvex
