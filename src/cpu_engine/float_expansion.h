#pragma once
// Second-order expansions kept in float32 for the native approximation (fine_expansions.h): how they are
// summed from primitives (the 30 coefficients of TailorCoefficients), their compact form (the coefficients of
// their value's polynomial in the direction to the query) and that value at a query, written once over a value
// type (float, or eight lanes of lanes8.h) so that the portable and the vector forms are one formula.
#include <algorithm>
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

/// An expansion as the coefficients of its value's polynomial in the direction u = r / R from the query to
/// the centre (r = centre - query, R = |r|), 1/(4π) and the orders' factors taken in:
///   value = (1/R²)·[Z·u + (1/R)·(tr F + Σ m_ab u_a u_b) + (1/R²)·(Σ C_abc u_a u_b u_c + w·u)]
/// with m the quadratic form of -3F (pairs xx, yy, zz, xy, xz, yz), C the cubic form of 15 S (monomials xxx,
/// xxy, xxz, xyy, xyz, xzz, yyy, yyz, yzz, zzz) and w = -(6b + 3e), b_a = Σ_k S(a, k, k), e_k = Σ_a S(a, a, k):
/// the second-order formula of the kernels' expansions, in fewer operations.
struct CompactExpansion {
  static constexpr unsigned kFloats = 23;
  float at[kFloats];
};

/// The compact form of c, computed in double and rounded once.
inline CompactExpansion compact_expansion(TailorCoefficients const& c) {
  constexpr double kInvFourPi = 0.07957747154594767;
  const double z[3] = {c.zero_order.x, c.zero_order.y, c.zero_order.z};
  const auto f = [&](int a, int b) { return double(c.first_order.m[3 * a + b]); };
  const auto s = [&](int a, int b, int k) { return double(c.second_order.m[3 * offset_pair_index(a, b) + k]); };
  double out[CompactExpansion::kFloats] = {};
  for (int a = 0; a < 3; ++a) out[a] = z[a];
  out[3] = f(0, 0) + f(1, 1) + f(2, 2);
  // m: the diagonal, then each off-diagonal pair's two entries.
  const int pairs[6][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 2}};
  for (int p = 0; p < 6; ++p) {
    const int a = pairs[p][0], b = pairs[p][1];
    out[4 + p] = -3.0 * (a == b ? f(a, a) : f(a, b) + f(b, a));
  }
  // C: every (a, b, k) adds S(a, b, k) to its monomial (a ≤ b ≤ k after sorting).
  const int monomials[10][3] = {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {0, 1, 1}, {0, 1, 2},
                                {0, 2, 2}, {1, 1, 1}, {1, 1, 2}, {1, 2, 2}, {2, 2, 2}};
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      for (int k = 0; k < 3; ++k) {
        int sorted[3] = {a, b, k};
        std::sort(sorted, sorted + 3);
        for (int m = 0; m < 10; ++m) {
          if (monomials[m][0] == sorted[0] && monomials[m][1] == sorted[1] && monomials[m][2] == sorted[2]) {
            out[10 + m] += 15.0 * s(a, b, k);
          }
        }
      }
    }
  }
  for (int a = 0; a < 3; ++a) {
    double b_a = 0, e_a = 0;
    for (int k = 0; k < 3; ++k) b_a += s(a, k, k), e_a += s(k, k, a);
    out[20 + a] = -(6.0 * b_a + 3.0 * e_a);
  }
  CompactExpansion compact;
  for (unsigned k = 0; k < CompactExpansion::kFloats; ++k) compact.at[k] = float(out[k] * kInvFourPi);
  return compact;
}

/// The value at q of the expansion about centre c, from r = c - q and its compact coefficients (`at(k)`, k in
/// 0 … 22). The caller keeps R² above kMinFarFieldDistanceSq.
template <class F, class At>
[[gnu::always_inline]] inline F expansion_value(F rx, F ry, F rz, At&& at) {
  const F g = 1.0f / sqrtf(fmaf(rz, rz, fmaf(ry, ry, rx * rx)));
  const F x = rx * g, y = ry * g, z = rz * g;
  const F xx = x * x, yy = y * y, zz = z * z, xy = x * y, xz = x * z, yz = y * z;
  const F zero = fmaf(at(2), z, fmaf(at(1), y, at(0) * x));
  F first = fmaf(at(4), xx, at(3));
  first = fmaf(at(5), yy, first);
  first = fmaf(at(6), zz, first);
  first = fmaf(at(7), xy, first);
  first = fmaf(at(8), xz, first);
  first = fmaf(at(9), yz, first);
  F second = at(20) * x;
  second = fmaf(at(21), y, second);
  second = fmaf(at(22), z, second);
  const F cubic[10] = {xx * x, xx * y, xx * z, yy * x, xy * z, zz * x, yy * y, yy * z, zz * y, zz * z};
  for (unsigned m = 0; m < 10; ++m) second = fmaf(at(10 + m), cubic[m], second);
  return (g * g) * fmaf(g, fmaf(g, second, first), zero);
}

/// The value at q of the expansion `c` about `center`.
inline float expansion_term(CompactExpansion const& c, Vec3 const& center, Vec3 const& q) {
  const Vec3 r = center - q;
  return expansion_value(r.x, r.y, r.z, [&](unsigned k) { return c.at[k]; });
}

}  // namespace korvex::cpu_engine
