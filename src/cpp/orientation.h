#pragma once
// The orientation of four float points, decided exactly: the sign of det(p0 - q, p1 - q, p2 - q). A double
// evaluation answers where Shewchuk's error bound allows (Shewchuk 1997, orient3d stage A); elsewhere the
// determinant, a sum of 24 products of three float coordinates, is summed without rounding.
#include <cuda_runtime.h>

#include <cmath>

#include "double_double.h"
#include "vec3.h"

namespace korvex {

/// The orientation determinant in double from double differences, with the bound on its rounding error.
struct OrientationInDouble {
  double det;
  double error_bound;
};

/// (7 + 56ε)ε with ε = 2^-53: the bound on the rounding error of OrientationInDouble's determinant, as a
/// multiple of its permanent (the sum of its six products' magnitudes).
inline constexpr double kOrientationErrorBound = (7.0 + 56.0 * 0x1p-53) * 0x1p-53;

/// det(a, b, c) = a_z (b_x c_y - c_x b_y) + b_z (c_x a_y - a_x c_y) + c_z (a_x b_y - b_x a_y) in Shewchuk's
/// order, a, b, c the double differences p0 - q, p1 - q, p2 - q passed as their components.
__host__ __device__ inline OrientationInDouble orientation_in_double(double ax, double ay, double az, double bx,
                                                                     double by, double bz, double cx, double cy,
                                                                     double cz) {
  const double bxcy = bx * cy, cxby = cx * by;
  const double cxay = cx * ay, axcy = ax * cy;
  const double axby = ax * by, bxay = bx * ay;
  const double det = az * (bxcy - cxby) + bz * (cxay - axcy) + cz * (axby - bxay);
  const double permanent = (fabs(bxcy) + fabs(cxby)) * fabs(az) + (fabs(cxay) + fabs(axcy)) * fabs(bz) +
                           (fabs(axby) + fabs(bxay)) * fabs(cz);
  return {det, kOrientationErrorBound * permanent};
}

/// A sum of doubles kept exactly, as a nonoverlapping expansion with its smallest component first
/// (Shewchuk's Grow-Expansion, zero components dropped). Holds up to kCapacity addends.
template <int kCapacity>
struct ExactSum {
  double component[kCapacity];
  int count = 0;

  __host__ __device__ void add(double x) {
    double carry = x;
    int kept = 0;
    for (int i = 0; i < count; ++i) {
      const DoubleDouble sum = two_sum(carry, component[i]);
      carry = sum.hi;
      if (sum.lo != 0.0) component[kept++] = sum.lo;
    }
    if (carry != 0.0) component[kept++] = carry;
    count = kept;
  }

  /// -1, 0 or +1: the sign of the largest component.
  __host__ __device__ int sign() const {
    if (count == 0) return 0;
    return component[count - 1] > 0.0 ? 1 : -1;
  }
};

/// Adds sign · u·(v × w) to `sum`: six products x·y·z of floats, each exactly two doubles (x·y is exact in
/// double, its product by z two_product). Nothing underflows: a nonzero product of three floats is at least
/// 2^-447.
template <int kCapacity>
__host__ __device__ inline void add_triple_product(ExactSum<kCapacity>& sum, Vec3 const& u, Vec3 const& v,
                                                   Vec3 const& w, double sign) {
  const float terms[6][3] = {{u.x, v.y, w.z}, {u.y, v.z, w.x}, {u.z, v.x, w.y},
                             {u.x, v.z, w.y}, {u.y, v.x, w.z}, {u.z, v.y, w.x}};
  for (int k = 0; k < 6; ++k) {
    const DoubleDouble product = two_product(double(terms[k][0]) * double(terms[k][1]), double(terms[k][2]));
    const double term_sign = k < 3 ? sign : -sign;
    sum.add(term_sign * product.hi);
    sum.add(term_sign * product.lo);
  }
}

/// The exact sign of det(p0 - q, p1 - q, p2 - q) = p0·(p1 × p2) - q·(p1 × p2) - p0·(q × p2) - p0·(p1 × q),
/// whatever the magnitudes of the coordinates: 0 exactly when the four points are coplanar.
__host__ __device__ inline int exact_orientation_sign(Vec3 const& p0, Vec3 const& p1, Vec3 const& p2, Vec3 const& q) {
  ExactSum<48> sum;
  add_triple_product(sum, p0, p1, p2, 1.0);
  add_triple_product(sum, q, p1, p2, -1.0);
  add_triple_product(sum, p0, q, p2, -1.0);
  add_triple_product(sum, p0, p1, q, -1.0);
  return sum.sign();
}

}  // namespace korvex
