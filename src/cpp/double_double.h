#pragma once
// Double-double arithmetic (an unevaluated sum hi + lo of two doubles, about 106 bits; Dekker 1971, Knuth's
// TwoSum, products split by one fused multiply-add), for the rare evaluations that double rounding cannot
// serve. Plain IEEE operations only, so every build gives the same bits.
#include <cuda_runtime.h>

#include <cmath>

namespace korvex {

struct DoubleDouble {
  double hi;
  double lo;
};

/// a + b exactly, as the rounded sum and its error (Knuth's TwoSum).
__host__ __device__ inline DoubleDouble two_sum(double a, double b) {
  const double sum = a + b;
  const double b_part = sum - a;
  return {sum, (a - (sum - b_part)) + (b - b_part)};
}

/// a + b exactly where |a| ≥ |b| or a is 0 (Dekker's FastTwoSum).
__host__ __device__ inline DoubleDouble fast_two_sum(double a, double b) {
  const double sum = a + b;
  return {sum, b - (sum - a)};
}

/// a·b exactly, as the rounded product and its error (none underflows here: see the callers).
__host__ __device__ inline DoubleDouble two_product(double a, double b) {
  const double product = a * b;
  return {product, fma(a, b, -product)};
}

__host__ __device__ inline DoubleDouble operator-(DoubleDouble x) { return {-x.hi, -x.lo}; }

__host__ __device__ inline DoubleDouble operator+(DoubleDouble x, DoubleDouble y) {
  const DoubleDouble high = two_sum(x.hi, y.hi);
  const DoubleDouble low = two_sum(x.lo, y.lo);
  const DoubleDouble first = fast_two_sum(high.hi, high.lo + low.hi);
  return fast_two_sum(first.hi, first.lo + low.lo);
}

__host__ __device__ inline DoubleDouble operator-(DoubleDouble x, DoubleDouble y) { return x + (-y); }

__host__ __device__ inline DoubleDouble operator*(DoubleDouble x, DoubleDouble y) {
  const DoubleDouble product = two_product(x.hi, y.hi);
  return fast_two_sum(product.hi, product.lo + (x.hi * y.lo + x.lo * y.hi));
}

__host__ __device__ inline DoubleDouble operator*(DoubleDouble x, double y) {
  const DoubleDouble product = two_product(x.hi, y);
  return fast_two_sum(product.hi, product.lo + x.lo * y);
}

/// √x for x ≥ 0: the double root and one Newton step on the remainder.
__host__ __device__ inline DoubleDouble square_root(DoubleDouble x) {
  const double root = sqrt(x.hi);
  if (root == 0.0) return {0.0, 0.0};
  const DoubleDouble square = two_product(root, root);
  return fast_two_sum(root, (((x.hi - square.hi) - square.lo) + x.lo) / (2.0 * root));
}

/// x·y of two double 3-vectors: each product exact, the sum in double-double.
__host__ __device__ inline DoubleDouble dot_product(const double (&x)[3], const double (&y)[3]) {
  return (two_product(x[0], y[0]) + two_product(x[1], y[1])) + two_product(x[2], y[2]);
}

/// x·(y × z) of three double 3-vectors: the cross product's 2x2 minors from exact products, in double-double.
__host__ __device__ inline DoubleDouble triple_product(const double (&x)[3], const double (&y)[3],
                                                       const double (&z)[3]) {
  const DoubleDouble m0 = two_product(y[1], z[2]) - two_product(y[2], z[1]);
  const DoubleDouble m1 = two_product(y[2], z[0]) - two_product(y[0], z[2]);
  const DoubleDouble m2 = two_product(y[0], z[1]) - two_product(y[1], z[0]);
  return (m0 * x[0] + m1 * x[1]) + m2 * x[2];
}

}  // namespace korvex
