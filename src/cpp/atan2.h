#pragma once
// The single-precision two-argument arctangent of the exact triangle contribution, owned by the project so
// that every build and every vector lane gives the same bits: plain float operations, fused where written,
// and selects instead of branches or tables. Within 2 ulp of atan2 over the whole range.
#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>

namespace korvex {

/// Correctly rounded a / b in every compilation pass: device code is built with approximate division.
__host__ __device__ inline float divide_rn(float a, float b) {
#if defined(__CUDA_ARCH__)
  return __fdiv_rn(a, b);
#else
  return a / b;
#endif
}

/// atan(t) for t in [0, 1] as t + t·t²·P(t²), P the degree-8 minimax polynomial for the relative error of
/// the result (0.05 ulp before rounding), evaluated by Horner's rule with fused steps.
__host__ __device__ inline float atan_unit_interval(float t) {
  const float z = t * t;
  float p = -0.0017936245f;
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
/// gives t in [0, 1]; the result is offset ± atan(t), with the offsets 0, π/2 and π in two parts.
__host__ __device__ inline float atan2f(float y, float x) {
  constexpr float half_pi_hi = 1.5707964f;     // float nearest π/2
  constexpr float half_pi_lo = -4.371139e-8f;  // π/2 - half_pi_hi
  constexpr float pi_hi = 3.1415927f;
  constexpr float pi_lo = -8.742278e-8f;
  const float ax = fabsf(x);
  const float ay = fabsf(y);
  const bool swapped = ay > ax;                       // steeper than the diagonal: π/2 - atan(|x|/|y|)
  const bool x_negative = copysignf(1.0f, x) < 0.0f;  // also for -0
  const float larger = swapped ? ay : ax;
  const float smaller = swapped ? ax : ay;
  // Equal magnitudes give t = 1, also for two infinities; two zeros give t = 0. A NaN argument makes the
  // quotient, and so the result, NaN.
  const float quotient = divide_rn(smaller, larger);
  const float t = ax == ay ? (larger == 0.0f ? 0.0f : 1.0f) : quotient;
  const float r = atan_unit_interval(t);
  const float offset_hi = swapped ? half_pi_hi : (x_negative ? pi_hi : 0.0f);
  const float offset_lo = swapped ? half_pi_lo : (x_negative ? pi_lo : 0.0f);
  const float signed_r = swapped != x_negative ? -r : r;
  const float magnitude = (offset_lo + signed_r) + offset_hi;
  return copysignf(magnitude, y);
}

}  // namespace korvex
