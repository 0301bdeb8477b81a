// compute_node_approximation with the processor's binary16 conversions (x86-64 with F16C and FMA, chosen at
// run time), repeating the shared function operation by operation with the same roundings:
// - a binary16 value is held exactly in a float. Sums, differences and products of two of them are rounded
//   once in float and then to binary16, which is the correctly rounded result (float has 24 >= 2·11 + 2
//   bits); no value or product is ever a float subnormal. A fused multiply-add forms the exact product in
//   float, the exact sum as a float and its error (TwoSum), rounds to odd and then to binary16.
// - a bfloat16 value is held exactly in a double, whose range covers every bfloat16 result, subnormal or
//   not; each operation is rounded in double (53 >= 2·8 + 2 bits; fused ones to odd, as the CPU device does)
//   and then to bfloat16.
// - a NaN result is the canonical NaN, widened as the CPU device widens it.
// The differential test holds this form to the shared one.
#if defined(__x86_64__)
#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "expansion_term.h"

#pragma GCC push_options
#pragma GCC target("f16c,fma")
#include "expansion_formulas.h"
#pragma GCC pop_options

namespace korvex::cpu_engine {
namespace {

#define KORVEX_F16C [[gnu::target("f16c,fma"), gnu::always_inline]] inline

// ---- binary16 in float ----

KORVEX_F16C float h_round(float x) {
  return _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtps_ph(_mm_set_ss(x), _MM_FROUND_TO_NEAREST_INT)));
}
KORVEX_F16C float h_add(float a, float b) { return h_round(a + b); }
KORVEX_F16C float h_sub(float a, float b) { return h_round(a - b); }
KORVEX_F16C float h_mul(float a, float b) { return h_round(a * b); }
KORVEX_F16C float h_fma(float a, float b, float c) {
  const float product = a * b;  // exact: two 11-bit significands
  const float sum = product + c;
  if (!std::isfinite(sum)) return h_round(sum);
  const float c_part = sum - product;
  const float error = (product - (sum - c_part)) + (c - c_part);
  std::uint32_t bits = std::bit_cast<std::uint32_t>(sum);
  if (error != 0.0f && (bits & 1u) == 0) bits = (error > 0.0f) == (sum > 0.0f) ? bits + 1 : bits - 1;
  return h_round(std::bit_cast<float>(bits));
}
KORVEX_F16C float h_value(__half h) { return __half2float(h); }
/// The widened result of a binary16 chain: a NaN widens to the canonical float NaN, as the CPU device widens.
KORVEX_F16C float h_result(float x) { return std::isnan(x) ? std::bit_cast<float>(0x7FFFFFFFu) : x; }

// ---- bfloat16 in double ----

/// x rounded to the nearest bfloat16 (ties to even), overflow to ±infinity, NaN kept.
KORVEX_F16C double b_round(double x) {
  if (std::isnan(x)) return x;
  constexpr double kSmallestNormal = 0x1p-126;
  if (std::fabs(x) >= kSmallestNormal) {
    // Keep 7 of the 52 fraction bits, ties to even; a carry moves into the exponent.
    std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    bits += (std::uint64_t{1} << 44) - 1 + ((bits >> 45) & 1);
    bits &= ~((std::uint64_t{1} << 45) - 1);
    const double rounded = std::bit_cast<double>(bits);
    constexpr double kLargest = 0x1.fep127;  // 0x7F7F
    return std::fabs(rounded) > kLargest ? std::copysign(INFINITY, x) : rounded;
  }
  // Subnormal range: a multiple of 2^-133, rounded to even by adding and removing 2^-81.
  constexpr double kShift = 0x1p-81;
  return std::copysign((std::fabs(x) + kShift) - kShift, x);
}
KORVEX_F16C double b_add(double a, double b) { return b_round(a + b); }
KORVEX_F16C double b_sub(double a, double b) { return b_round(a - b); }
KORVEX_F16C double b_mul(double a, double b) { return b_round(a * b); }
KORVEX_F16C double b_fma(double a, double b, double c) {
  return b_round(cpu_device::half_arithmetic::fma_rounded_to_odd(a, b, c));
}
KORVEX_F16C double b_value(__nv_bfloat16 b) {
  return cpu_device::float_bits_to_double(std::uint32_t(__bfloat16_as_ushort(b)) << 16);
}
/// The widened result of a bfloat16 chain, NaN made canonical; a subnormal flushes as the CPU device's
/// arithmetic flushes the float it widens to.
KORVEX_F16C float b_result(double x) {
  return std::isnan(x) ? std::bit_cast<float>(0x7FFF0000u) : static_cast<float>(x);
}

/// binary16 arithmetic in float, for expansion_formulas.
struct HalfInFloat {
  KORVEX_F16C float round(float x) { return h_round(x); }
  KORVEX_F16C float add(float a, float b) { return h_add(a, b); }
  KORVEX_F16C float sub(float a, float b) { return h_sub(a, b); }
  KORVEX_F16C float mul(float a, float b) { return h_mul(a, b); }
  KORVEX_F16C float fma(float a, float b, float c) { return h_fma(a, b, c); }
  KORVEX_F16C float constant(float x) { return x; }
};

/// computeZeroOrderContribution.
[[gnu::target("f16c,fma")]] float zero_order(Vec3_f16 const& Z, float ux, float uy, float uz) {
  const float z[3] = {h_value(Z.x), h_value(Z.y), h_value(Z.z)};
  HalfInFloat a;
  return h_result(expansion_formulas::zero_order(a, z, ux, uy, uz));
}

/// computeFirstOrderContribution.
[[gnu::target("f16c,fma")]] float first_order(Mat3x3_f16 const& F, float ux, float uy, float uz) {
  float f[9];
  for (int k = 0; k < 9; ++k) f[k] = h_value(F.m[k]);
  HalfInFloat a;
  return h_result(expansion_formulas::first_order(a, f, ux, uy, uz));
}

// ---- bfloat16 in float, with a guard ----

/// bfloat16 arithmetic in float: every sum, difference and product of two bfloat16 values is rounded once in
/// float and then to bfloat16, a fused multiply-add rounded to odd first (as h_fma does); that is the
/// correctly rounded result (24 >= 2·8 + 2 bits) while every value stays well inside float's normal range.
/// So the arithmetic keeps every value it meets; only where all magnitudes lie in [kSmallest, kLargest] are
/// its bits those of the double arithmetic. Below kSmallest a value or the error of a fused sum could be a
/// float subnormal (flushed); above kLargest a product could overflow where the exact result does not. The
/// values are checked together at the end, eight at a time, so that the check adds no chain of dependent
/// operations to the arithmetic.
struct GuardedFloatBf16 {
  using value = float;
  static constexpr float kSmallest = 0x1p-90f;
  static constexpr float kLargest = 0x1p120f;
  /// Above the number of values one second-order evaluation meets, a multiple of eight.
  static constexpr unsigned kCapacity = 160;
  alignas(32) float values[kCapacity];
  unsigned count = 0;
  bool overflowed = false;

  KORVEX_F16C float seen(float x) {
    if (count < kCapacity) {
      values[count++] = x;
    } else {
      overflowed = true;
    }
    return x;
  }
  /// Nearest bfloat16, ties to even (a NaN stays a NaN: its payload sits in the upper half).
  KORVEX_F16C float round(float x) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    bits = (bits + 0x7FFFu + ((bits >> 16) & 1u)) & 0xFFFF0000u;
    return seen(std::bit_cast<float>(bits));
  }
  KORVEX_F16C float add(float a, float b) { return round(a + b); }
  KORVEX_F16C float sub(float a, float b) { return round(a - b); }
  KORVEX_F16C float mul(float a, float b) { return round(a * b); }
  KORVEX_F16C float fma(float a, float b, float c) {
    const float product = seen(a * b);  // exact: two 8-bit significands
    const float sum = seen(product + c);
    const float c_part = sum - product;
    const float error = (product - (sum - c_part)) + (c - c_part);
    std::uint32_t bits = std::bit_cast<std::uint32_t>(sum);
    if (error != 0.0f && (bits & 1u) == 0) bits = (error > 0.0f) == (sum > 0.0f) ? bits + 1 : bits - 1;
    return round(std::bit_cast<float>(bits));
  }
  KORVEX_F16C float twice(float x) { return x + x; }
  KORVEX_F16C float widen(__nv_bfloat16 b) {
    return seen(std::bit_cast<float>(std::uint32_t(__bfloat16_as_ushort(b)) << 16));
  }
  KORVEX_F16C float constant(float x) { return x; }
  /// Whether every value met (the result among them) has a magnitude in [kSmallest, kLargest], so that the
  /// result has the double arithmetic's bits. False for any NaN or infinity.
  KORVEX_F16C bool exact() {
    while (count % 8 != 0) values[count++] = 1.0f;
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 smallest = _mm256_set1_ps(kSmallest), largest = _mm256_set1_ps(kLargest);
    __m256 outside = _mm256_setzero_ps();
    for (unsigned i = 0; i < count; i += 8) {
      const __m256 magnitude = _mm256_andnot_ps(sign, _mm256_load_ps(values + i));
      outside = _mm256_or_ps(outside, _mm256_cmp_ps(magnitude, smallest, _CMP_NGE_UQ));
      outside = _mm256_or_ps(outside, _mm256_cmp_ps(magnitude, largest, _CMP_NLE_UQ));
    }
    return !overflowed && _mm256_movemask_ps(outside) == 0;
  }
};

/// bfloat16 arithmetic in double, exact over the whole range (see the top of the file).
struct DoubleBf16 {
  using value = double;
  KORVEX_F16C double round(double x) { return b_round(x); }
  KORVEX_F16C double add(double a, double b) { return b_add(a, b); }
  KORVEX_F16C double sub(double a, double b) { return b_sub(a, b); }
  KORVEX_F16C double mul(double a, double b) { return b_mul(a, b); }
  KORVEX_F16C double fma(double a, double b, double c) { return b_fma(a, b, c); }
  KORVEX_F16C double twice(double x) { return x + x; }
  KORVEX_F16C double widen(__nv_bfloat16 b) { return b_value(b); }
  KORVEX_F16C double constant(float x) { return x; }
};

/// computeSecondOrderContribution in the arithmetic `A`, before widening.
template <class A>
KORVEX_F16C typename A::value second_order_in(A& a, Tensor3_bf16_compressed const& S, float ux, float uy,
                                              float uz) {
  using V = typename A::value;
  V s[18];
  for (int k = 0; k < 18; ++k) s[k] = a.widen(S.m[k]);
  return expansion_formulas::second_order(a, s, V(ux), V(uy), V(uz));
}

#undef KORVEX_F16C

/// computeSecondOrderContribution: in float where that gives the same bits, otherwise in double.
[[gnu::target("f16c,fma")]] float second_order(Tensor3_bf16_compressed const& S, float ux, float uy, float uz) {
  GuardedFloatBf16 in_float;
  const float fast = second_order_in(in_float, S, ux, uy, uz);
  if (in_float.exact()) return fast;
  DoubleBf16 in_double;
  return b_result(second_order_in(in_double, S, ux, uy, uz));
}

}  // namespace

[[gnu::target("f16c,fma")]] float f16c_expansion_term(Vec3 const& q, Vec3 const& center,
                                                      TailorCoefficientsF16 const& c) {
  const Vec3 r = center - q;
  const float g = r.inv_length();
  const float ux = h_round(r.x * g), uy = h_round(r.y * g), uz = h_round(r.z * g);
  const float g2 = g * g;
  const float g3 = g * g2;
  const float g4 = g * g3;
  const float t0 = g2 * 0.07957747f;  // 1/(4π)
  const float t1 = g3 * 0.07957747f;
  const float t2 = g4 * 0.07957747f;
  const float w0 = zero_order(c.zero_order, ux, uy, uz);
  const float w1 = first_order(c.first_order, ux, uy, uz);
  const float w2 = second_order(c.second_order, ux, uy, uz);
  return std::fmaf(t2, w2, std::fmaf(t1, w1, t0 * w0));
}

}  // namespace korvex::cpu_engine
#endif
