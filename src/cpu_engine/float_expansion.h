#pragma once
// Second-order expansions kept in float32 for the native approximation (fine_expansions.h): their 30
// coefficients in the order of TailorCoefficients (zero order 3, first order 9 row-major, second order 18 in
// storage order), how they are summed from primitives, and their value at a query, written once over a value
// type (float, or eight lanes of lanes8.h) so that the portable and the vector forms are one formula.
#include <cmath>

#include "geometry.h"
#include "kernels/bvh8_translation.h"
#include "tailor_coefficients.h"

namespace korvex::cpu_engine {

inline constexpr unsigned kExpansionFloats = 30;

/// A primitive's expansion about `center`, added to `sum` (kept in double, so that the order of a group's
/// primitives barely matters).
template <class T>
void add_primitive_expansion(double (&sum)[kExpansionFloats], T const& primitive, Vec3 const& center) {
  Vec3 zero;
  Mat3x3 first;
  Tensor3_compressed second;
  primitive.get_tailor_terms(center, true, zero, first, second);
  sum[0] += zero.x, sum[1] += zero.y, sum[2] += zero.z;
  for (unsigned k = 0; k < 9; ++k) sum[3 + k] += first.m[k];
  for (unsigned k = 0; k < 18; ++k) sum[12 + k] += second.m[k];
}

/// The float coefficients of an expansion (in TailorCoefficients' order).
inline TailorCoefficients to_coefficients(double const (&sum)[kExpansionFloats]) {
  TailorCoefficients c;
  c.zero_order = {float(sum[0]), float(sum[1]), float(sum[2])};
  for (unsigned k = 0; k < 9; ++k) c.first_order.m[k] = float(sum[3 + k]);
  for (unsigned k = 0; k < 18; ++k) c.second_order.m[k] = float(sum[12 + k]);
  return c;
}

/// Coefficient k of c in the order above.
inline float coefficient(TailorCoefficients const& c, unsigned k) {
  if (k < 3) return k == 0 ? c.zero_order.x : (k == 1 ? c.zero_order.y : c.zero_order.z);
  return k < 12 ? c.first_order.m[k - 3] : c.second_order.m[k - 12];
}

/// The value at q of the expansion about centre c, from r = c - q and its coefficients (`at(k)`, k in 0 … 29):
/// with R = |r| and u = r / R, (1/4π)·[Z·u/R² + (tr F - 3 uᵀFu)/R³ + (15 S(u,u,u) - 6 b·u - 3 e·u)/R⁴], where
/// b_a = Σ_k S(a, k, k) and e_k = Σ_a S(a, a, k). The caller keeps R² above kMinFarFieldDistanceSq.
template <class F, class At>
[[gnu::always_inline]] inline F expansion_value(F rx, F ry, F rz, At&& at) {
  const F g = 1.0f / sqrtf(fmaf(rz, rz, fmaf(ry, ry, rx * rx)));
  const F ux = rx * g, uy = ry * g, uz = rz * g;
  const F w0 = fmaf(at(2), uz, fmaf(at(1), uy, at(0) * ux));
  const F xx = ux * ux, yy = uy * uy, zz = uz * uz, xy = ux * uy, xz = ux * uz, yz = uy * uz;
  // uᵀFu with F row-major at 3 … 11.
  F form = at(3) * xx;
  form = fmaf(at(7), yy, form);
  form = fmaf(at(11), zz, form);
  form = fmaf(at(4) + at(6), xy, form);
  form = fmaf(at(5) + at(9), xz, form);
  form = fmaf(at(8) + at(10), yz, form);
  const F w1 = fmaf(form, F(-3.0f), (at(3) + at(7)) + at(11));
  // S at 12 + 3p + k for offset pair p (xx, xy, xz, yy, yz, zz) and component k; off-diagonal pairs count twice.
  const auto s = [&](unsigned p, unsigned k) { return at(12 + 3 * p + k); };
  const F pair_weights[6] = {xx, xy + xy, xz + xz, yy, yz + yz, zz};
  F cubic = F(0.0f);
  for (unsigned p = 0; p < 6; ++p) {
    const F along = fmaf(s(p, 2), uz, fmaf(s(p, 1), uy, s(p, 0) * ux));
    cubic = fmaf(pair_weights[p], along, cubic);
  }
  const F b_x = (s(0, 0) + s(1, 1)) + s(2, 2), b_y = (s(1, 0) + s(3, 1)) + s(4, 2), b_z = (s(2, 0) + s(4, 1)) + s(5, 2);
  const F e_x = (s(0, 0) + s(3, 0)) + s(5, 0), e_y = (s(0, 1) + s(3, 1)) + s(5, 1), e_z = (s(0, 2) + s(3, 2)) + s(5, 2);
  const F bu = fmaf(b_z, uz, fmaf(b_y, uy, b_x * ux));
  const F eu = fmaf(e_z, uz, fmaf(e_y, uy, e_x * ux));
  const F w2 = fmaf(cubic, F(15.0f), fmaf(bu, F(-6.0f), eu * -3.0f));
  return (g * g * 0.07957747f) * fmaf(g, fmaf(g, w2, w1), w0);  // 1/(4π)
}

/// The value at q of the expansion `c` about `center`.
inline float expansion_term(TailorCoefficients const& c, Vec3 const& center, Vec3 const& q) {
  const Vec3 r = center - q;
  return expansion_value(r.x, r.y, r.z, [&](unsigned k) { return coefficient(c, k); });
}

}  // namespace korvex::cpu_engine
