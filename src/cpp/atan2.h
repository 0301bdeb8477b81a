#pragma once
// The single-precision two-argument arctangent of the exact triangle contribution, owned by the project so
// that every build and every vector lane gives the same bits: plain float operations, fused where written,
// and selects instead of branches or tables. Within 2 ulp of atan2 over the whole range.
#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>

#include "lanewise.h"

namespace korvex {

/// Correctly rounded a / b in every compilation pass: device code is built with approximate division.
template <class F>
__host__ __device__ inline F divide_rn(F a, F b) {
#if defined(__CUDA_ARCH__)
  return __fdiv_rn(a, b);
#else
  return a / b;
#endif
}

/// atan(t) for t in [0, 1] as t + t·t²·P(t²), P the degree-8 minimax polynomial for the relative error of
/// the result (0.05 ulp before rounding), evaluated by Horner's rule with fused steps.
template <class F>
__host__ __device__ inline F atan_unit_interval(F t) {
  const F z = t * t;
  F p = -0.0017936245f;
  p = fmaf(p, z, 0.010914618f);
  p = fmaf(p, z, -0.031177869f);
  p = fmaf(p, z, 0.057957616f);
  p = fmaf(p, z, -0.08403452f);
  p = fmaf(p, z, 0.109521866f);
  p = fmaf(p, z, -0.14264242f);
  p = fmaf(p, z, 0.19998549f);
  p = fmaf(p, z, -0.333333f);
  return fmaf(t * z, p, t);
}

/// atan2(y, x) in [-π, π] with C's special values: the quadrant from both signs (atan2(±0, -0) = ±π,
/// atan2(±∞, ±∞) = ±π/4 or ±3π/4), NaN when an argument is NaN. The smaller magnitude over the larger
/// gives t in [0, 1]; the result is offset ± atan(t), with the offsets 0, π/2 and π in two parts. For one
/// float or for lanes of floats (see lanewise.h).
template <class F>
__host__ __device__ inline F atan2f(F y, F x) {
  constexpr float half_pi_hi = 1.5707964f;     // float nearest π/2
  constexpr float half_pi_lo = -4.371139e-8f;  // π/2 - half_pi_hi
  constexpr float pi_hi = 3.1415927f;
  constexpr float pi_lo = -8.742278e-8f;
  const F zero = 0.0f;
  const F ax = fabsf(x);
  const F ay = fabsf(y);
  const auto swapped = ay > ax;             // steeper than the diagonal: π/2 - atan(|x|/|y|)
  const auto x_negative = sign_bit_set(x);  // also for -0
  const F larger = select(swapped, ay, ax);
  const F smaller = select(swapped, ax, ay);
  // Equal magnitudes give t = 1, also for two infinities; two zeros give t = 0. A NaN argument makes the
  // quotient, and so the result, NaN.
  const F quotient = divide_rn(smaller, larger);
  const F t = select(ax == ay, select(larger == 0.0f, zero, F(1.0f)), quotient);
  const F r = atan_unit_interval(t);
  const F offset_hi = select(swapped, F(half_pi_hi), select(x_negative, F(pi_hi), zero));
  const F offset_lo = select(swapped, F(half_pi_lo), select(x_negative, F(pi_lo), zero));
  const F signed_r = select(swapped != x_negative, -r, r);
  const F magnitude = (offset_lo + signed_r) + offset_hi;
  return copysignf(magnitude, y);
}

}  // namespace korvex
