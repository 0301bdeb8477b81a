#pragma once
// Float64 reference for winding numbers and multipole moments, written independently of the kernels:
// plain double arithmetic, the mathematical formulas, no knowledge of the device's evaluation orders.
//   triangles: N x 9 floats (p0, p1, p2 per row);  points: N x 6 floats (position, scaled normal per row);
//   queries:   Q x 3 floats.
#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace reference {

using Vec = std::array<double, 3>;

inline Vec sub(const Vec& a, const Vec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline double norm(const Vec& a) { return std::sqrt(dot(a, a)); }
inline Vec cross(const Vec& a, const Vec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline Vec row(const float* values) { return {values[0], values[1], values[2]}; }

/// Signed solid angle of triangle (a, b, c) seen from q, over 4π (van Oosterom and Strackee 1983); positive
/// when q is behind the counter-clockwise front. 0 when q lies on the triangle (a vertex, an edge or the face,
/// to within double rounding) or the triangle has no area: the mean of the limits from either side.
inline double triangle_winding(const Vec& v0, const Vec& v1, const Vec& v2, const Vec& q) {
  const Vec a = sub(v0, q), b = sub(v1, q), c = sub(v2, q);
  const double la = norm(a), lb = norm(b), lc = norm(c);
  const double numerator = dot(a, cross(b, c));
  const double denominator = la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la;
  const double tolerance = 1e-13 * la * lb * lc;
  const Vec area = cross(sub(v1, v0), sub(v2, v0));
  const bool zero_area = area[0] == 0.0 && area[1] == 0.0 && area[2] == 0.0;
  if (std::abs(numerator) <= tolerance && (denominator <= tolerance || zero_area)) return 0.0;
  return std::atan2(numerator, denominator) / (2.0 * std::numbers::pi);
}

/// The point kernel: radial factor 1/r³ from 2·epsilon on, S(x)/r³ below with x = r/epsilon and
/// S(x) = erf(x) - 2x e^(-x²)/√π, its small-x limit 4/(3√π epsilon³) below x = 0.1, and 0 within 1e-9.
inline double point_winding(const Vec& position, const Vec& normal, const Vec& q, double epsilon) {
  const Vec d = sub(position, q);
  const double r = norm(d);
  if (r < 1e-9) return 0.0;
  const double x = r / epsilon;
  double radial;
  if (!(x < 2.0)) {
    radial = 1.0 / (r * r * r);
  } else if (x < 0.1) {
    radial = 4.0 / (3.0 * std::sqrt(std::numbers::pi) * epsilon * epsilon * epsilon);
  } else {
    const double s = std::erf(x) - 2.0 / std::sqrt(std::numbers::pi) * x * std::exp(-x * x);
    radial = s / (r * r * r);
  }
  return radial * dot(d, normal) / (4.0 * std::numbers::pi);
}

inline std::vector<double> triangle_winding_numbers(const std::vector<float>& triangles,
                                                    const std::vector<float>& queries) {
  std::vector<double> result(queries.size() / 3, 0.0);
  for (std::size_t i = 0; i < result.size(); ++i) {
    const Vec q = row(&queries[3 * i]);
    for (std::size_t t = 0; t + 9 <= triangles.size(); t += 9) {
      result[i] += triangle_winding(row(&triangles[t]), row(&triangles[t + 3]), row(&triangles[t + 6]), q);
    }
  }
  return result;
}

inline std::vector<double> point_winding_numbers(const std::vector<float>& points, const std::vector<float>& queries,
                                                 double epsilon) {
  std::vector<double> result(queries.size() / 3, 0.0);
  for (std::size_t i = 0; i < result.size(); ++i) {
    const Vec q = row(&queries[3 * i]);
    for (std::size_t p = 0; p + 6 <= points.size(); p += 6) {
      result[i] += point_winding(row(&points[p]), row(&points[p + 3]), q, epsilon);
    }
  }
  return result;
}

/// Moments of the oriented area about a centre c: zero = Σν, first[3i + j] = Σ∫(x - c)_i ν_j,
/// second[3p + k] = ½ Σ∫(x - c)_a (x - c)_b ν_k for offset pairs p = (a, b) in the order xx, xy, xz, yy, yz, zz.
struct Moments {
  std::array<double, 3> zero{};
  std::array<double, 9> first{};
  std::array<double, 18> second{};
};

inline constexpr int PAIR_A[6] = {0, 0, 0, 1, 1, 2};
inline constexpr int PAIR_B[6] = {0, 1, 2, 1, 2, 2};

/// Exact moments of flat triangles, from the closed forms ∫x dA = A·(Σv)/3 and
/// ∫x_a x_b dA = A/12 · (Σ v_a v_b + (Σv)_a (Σv)_b), vertices v relative to c.
inline Moments triangle_moments(const std::vector<float>& triangles, const Vec& c) {
  Moments m;
  for (std::size_t t = 0; t + 9 <= triangles.size(); t += 9) {
    const Vec v[3] = {sub(row(&triangles[t]), c), sub(row(&triangles[t + 3]), c), sub(row(&triangles[t + 6]), c)};
    const Vec n = cross(sub(v[1], v[0]), sub(v[2], v[0]));
    const Vec area{0.5 * n[0], 0.5 * n[1], 0.5 * n[2]};  // area-weighted normal, ν integrated
    const Vec sum{v[0][0] + v[1][0] + v[2][0], v[0][1] + v[1][1] + v[2][1], v[0][2] + v[1][2] + v[2][2]};
    for (int k = 0; k < 3; ++k) {
      m.zero[k] += area[k];
      for (int i = 0; i < 3; ++i) m.first[3 * i + k] += sum[i] / 3.0 * area[k];
    }
    for (int p = 0; p < 6; ++p) {
      const int a = PAIR_A[p], b = PAIR_B[p];
      double products = 0.0;
      for (const Vec& vertex : v) products += vertex[a] * vertex[b];
      const double mean_square = (products + sum[a] * sum[b]) / 12.0;  // ∫x_a x_b dA over the area
      for (int k = 0; k < 3; ++k) m.second[3 * p + k] += 0.5 * mean_square * area[k];
    }
  }
  return m;
}

inline Moments point_moments(const std::vector<float>& points, const Vec& c) {
  Moments m;
  for (std::size_t p = 0; p + 6 <= points.size(); p += 6) {
    const Vec x = sub(row(&points[p]), c);
    const Vec n = row(&points[p + 3]);
    for (int k = 0; k < 3; ++k) {
      m.zero[k] += n[k];
      for (int i = 0; i < 3; ++i) m.first[3 * i + k] += x[i] * n[k];
      for (int pair = 0; pair < 6; ++pair) m.second[3 * pair + k] += 0.5 * x[PAIR_A[pair]] * x[PAIR_B[pair]] * n[k];
    }
  }
  return m;
}

/// Far-field value at q of the expansion about c: the dipole field (x - q)·ν / (4π|x - q|³) of the oriented
/// area expanded to second order in x - c, as a direct Taylor series (no closed-form angular factors).
inline double far_field(const Moments& m, const Vec& c, const Vec& q) {
  const Vec r = sub(c, q);
  const double R = norm(r);
  const double R3 = R * R * R, R5 = R3 * R * R, R7 = R5 * R * R;
  // φ(y) = (y · ν) / |y|³ at y = r + x; value = Σ_k [ν_k φ_k(r) + x_i ∂_i φ_k(r) + ½ x_a x_b ∂_a∂_b φ_k(r)].
  double value = 0.0;
  for (int k = 0; k < 3; ++k) {
    value += m.zero[k] * r[k] / R3;
    for (int i = 0; i < 3; ++i) {
      const double gradient = (i == k ? 1.0 : 0.0) / R3 - 3.0 * r[i] * r[k] / R5;
      value += m.first[3 * i + k] * gradient;
    }
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) {
        const double hessian =
            -3.0 * ((a == k) * r[b] + (b == k) * r[a] + (a == b) * r[k]) / R5 + 15.0 * r[a] * r[b] * r[k] / R7;
        int pair = 0;
        while (!((PAIR_A[pair] == a && PAIR_B[pair] == b) || (PAIR_A[pair] == b && PAIR_B[pair] == a))) ++pair;
        value += m.second[3 * pair + k] * hessian;  // the stored ½ x_a x_b, summed over the full (a, b) square
      }
    }
  }
  return value / (4.0 * std::numbers::pi);
}

}  // namespace reference
