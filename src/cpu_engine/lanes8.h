#pragma once
// Eight float lanes (and four double lanes) of x86-64 with AVX2 and FMA, as value types on which the shared
// functions of src/cpp compile: Triangle's and PointNormal's terms, the far-field test, the butterfly, atan2
// and the boundary term's fan denominator. Each operation is the IEEE operation of its scalar namesake on
// every lane (fmaf fused, sqrtf and division correctly rounded as the CPU build's scalar ones, fmaxf losing
// a NaN to a number), comparisons give masks, `&&` and `||` of masks combine them (both sides evaluated), and
// select() stands in for a branch. So a shared function instantiated on these types gives every lane the bits
// of its float instantiation.
//
// The build is for generic x86-64; the operations carry their target themselves and are inlined into the
// functions that use them, which are marked KORVEX_LANES8_ENTRY: compiled for AVX2, F16C and FMA and
// flattened, so that the shared templates (compiled for the generic target) and every operation in them are
// inlined there. Call such a function only where processor_runs_avx2_fma() (and, for binary16,
// processor_runs_f16c_fma()) holds. On other processors than x86-64 nothing here exists: the engine runs
// its portable forms.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "lanewise.h"
#include "vec3.h"

/// A function that runs the eight-lane forms (see above).
#define KORVEX_LANES8_ENTRY [[gnu::target("avx2,f16c,fma"), gnu::flatten]]

namespace korvex::cpu_engine::lanes8 {

#define KORVEX_LANES8 [[gnu::target("avx2,f16c,fma")]] inline

/// The lanes where a condition holds: every bit of a lane set, or none.
struct Mask8 {
  __m256 v;
};

/// Eight floats.
struct Floats8 {
  __m256 v;

  Floats8() = default;
  KORVEX_LANES8 Floats8(__m256 lanes) : v(lanes) {}
  /// Every lane x.
  KORVEX_LANES8 Floats8(float x) : v(_mm256_set1_ps(x)) {}

  KORVEX_LANES8 static Floats8 load(const float* p) { return _mm256_loadu_ps(p); }
  KORVEX_LANES8 void store(float* p) const { _mm256_storeu_ps(p, v); }
};

KORVEX_LANES8 Floats8 operator+(Floats8 a, Floats8 b) { return _mm256_add_ps(a.v, b.v); }
KORVEX_LANES8 Floats8 operator-(Floats8 a, Floats8 b) { return _mm256_sub_ps(a.v, b.v); }
KORVEX_LANES8 Floats8 operator*(Floats8 a, Floats8 b) { return _mm256_mul_ps(a.v, b.v); }
KORVEX_LANES8 Floats8 operator/(Floats8 a, Floats8 b) { return _mm256_div_ps(a.v, b.v); }
/// The sign flipped, as -x.
KORVEX_LANES8 Floats8 operator-(Floats8 a) { return _mm256_xor_ps(a.v, _mm256_set1_ps(-0.0f)); }

KORVEX_LANES8 Mask8 operator<(Floats8 a, Floats8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_LT_OQ)}; }
KORVEX_LANES8 Mask8 operator<=(Floats8 a, Floats8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_LE_OQ)}; }
KORVEX_LANES8 Mask8 operator>(Floats8 a, Floats8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_GT_OQ)}; }
KORVEX_LANES8 Mask8 operator>=(Floats8 a, Floats8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_GE_OQ)}; }
KORVEX_LANES8 Mask8 operator==(Floats8 a, Floats8 b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_EQ_OQ)}; }

// The mask operations on the integer view of the lanes, so that the compiler sees `!a && b` as one and-not.
KORVEX_LANES8 __m256i bits_of(Mask8 m) { return _mm256_castps_si256(m.v); }
KORVEX_LANES8 Mask8 mask_of(__m256i bits) { return {_mm256_castsi256_ps(bits)}; }
KORVEX_LANES8 Mask8 operator&&(Mask8 a, Mask8 b) { return mask_of(bits_of(a) & bits_of(b)); }
KORVEX_LANES8 Mask8 operator||(Mask8 a, Mask8 b) { return mask_of(bits_of(a) | bits_of(b)); }
KORVEX_LANES8 Mask8 operator!=(Mask8 a, Mask8 b) { return mask_of(bits_of(a) ^ bits_of(b)); }
KORVEX_LANES8 Mask8 operator!(Mask8 a) { return mask_of(~bits_of(a)); }
/// Bit l set where lane l holds.
KORVEX_LANES8 unsigned lane_bits(Mask8 m) { return static_cast<unsigned>(_mm256_movemask_ps(m.v)); }
KORVEX_LANES8 bool all_lanes(Mask8 m) { return lane_bits(m) == 0xFFu; }
KORVEX_LANES8 bool any_lane(Mask8 m) { return lane_bits(m) != 0; }

KORVEX_LANES8 Floats8 select(Mask8 c, Floats8 if_true, Floats8 if_false) {
  return _mm256_blendv_ps(if_false.v, if_true.v, c.v);
}

KORVEX_LANES8 Floats8 fmaf(Floats8 a, Floats8 b, Floats8 c) { return _mm256_fmadd_ps(a.v, b.v, c.v); }
KORVEX_LANES8 Floats8 sqrtf(Floats8 a) { return _mm256_sqrt_ps(a.v); }
KORVEX_LANES8 Floats8 fabsf(Floats8 a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a.v); }
/// The magnitude of `magnitude` with the sign of `sign`.
KORVEX_LANES8 Floats8 copysignf(Floats8 magnitude, Floats8 sign) {
  const __m256 sign_bit = _mm256_set1_ps(-0.0f);
  return _mm256_or_ps(_mm256_andnot_ps(sign_bit, magnitude.v), _mm256_and_ps(sign_bit, sign.v));
}
/// The lanes whose sign bit is set, as the scalar sign_bit_set: one arithmetic shift.
KORVEX_LANES8 Mask8 sign_bit_set(Floats8 x) {
  return {_mm256_castsi256_ps(_mm256_srai_epi32(_mm256_castps_si256(x.v), 31))};
}
/// The larger lane; a NaN loses to the other operand.
KORVEX_LANES8 Floats8 fmaxf(Floats8 a, Floats8 b) {
  const __m256 larger = _mm256_max_ps(a.v, b.v);
  const __m256 a_nan = _mm256_cmp_ps(a.v, a.v, _CMP_UNORD_Q);
  const __m256 b_nan = _mm256_cmp_ps(b.v, b.v, _CMP_UNORD_Q);
  return _mm256_blendv_ps(_mm256_blendv_ps(larger, a.v, b_nan), b.v, a_nan);
}

/// Lane l + offset in lane l (offset 1, 2 or 4; what ends up in the upper lanes does not matter): the
/// butterfly's moves within a vector.
KORVEX_LANES8 Floats8 lanes_shifted_down(Floats8 a, unsigned offset) {
  if (offset == 4) return _mm256_permute2f128_ps(a.v, a.v, 1);
  if (offset == 2) return _mm256_permute_ps(a.v, 0xEE);
  return _mm256_movehdup_ps(a.v);
}
KORVEX_LANES8 float first_lane(Floats8 a) { return _mm256_cvtss_f32(a.v); }

/// Lanes 0-3 from low[0 .. 4), lanes 4-7 from high[0 .. 4).
KORVEX_LANES8 Floats8 load_halves(const float* low, const float* high) { return _mm256_loadu2_m128(high, low); }
/// The lanes whose bit is set in `bits` (bit l for lane l).
KORVEX_LANES8 Mask8 lanes_of_bits(unsigned bits) {
  const __m256i lane_bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const __m256i set = _mm256_and_si256(_mm256_set1_epi32(int(bits)), lane_bit);
  return {_mm256_castsi256_ps(_mm256_cmpeq_epi32(set, lane_bit))};
}
/// The sum of the eight lanes: halves, then quarters, then pairs.
KORVEX_LANES8 float lane_sum(Floats8 a) {
  for (unsigned offset = 4; offset > 0; offset /= 2) a = a + lanes_shifted_down(a, offset);
  return first_lane(a);
}

/// v with lane l replaced by lane_value(l) for each bit l of `lanes`: the lanes a scalar form answers.
template <class LaneValue>
KORVEX_LANES8 Floats8 with_lanes_replaced(Floats8 v, unsigned lanes, LaneValue&& lane_value) {
  alignas(32) float out[8];
  _mm256_store_ps(out, v.v);
  for (; lanes != 0; lanes &= lanes - 1) {
    const unsigned l = static_cast<unsigned>(__builtin_ctz(lanes));
    out[l] = lane_value(l);
  }
  return _mm256_load_ps(out);
}

/// Four doubles, and their masks.
struct Mask4 {
  __m256d v;
};
struct Doubles4 {
  __m256d v;

  Doubles4() = default;
  KORVEX_LANES8 Doubles4(__m256d lanes) : v(lanes) {}
  KORVEX_LANES8 Doubles4(double x) : v(_mm256_set1_pd(x)) {}
};

KORVEX_LANES8 Doubles4 operator+(Doubles4 a, Doubles4 b) { return _mm256_add_pd(a.v, b.v); }
KORVEX_LANES8 Doubles4 operator-(Doubles4 a, Doubles4 b) { return _mm256_sub_pd(a.v, b.v); }
KORVEX_LANES8 Doubles4 operator*(Doubles4 a, Doubles4 b) { return _mm256_mul_pd(a.v, b.v); }
KORVEX_LANES8 Doubles4 operator/(Doubles4 a, Doubles4 b) { return _mm256_div_pd(a.v, b.v); }
KORVEX_LANES8 Mask4 operator>=(Doubles4 a, Doubles4 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_GE_OQ)}; }
KORVEX_LANES8 Mask4 operator<(Doubles4 a, Doubles4 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_LT_OQ)}; }
KORVEX_LANES8 Mask4 operator>(Doubles4 a, Doubles4 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_GT_OQ)}; }
KORVEX_LANES8 Doubles4 fabs(Doubles4 a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a.v); }
/// The lanes whose sign bit is set, as the scalar sign_bit_set.
KORVEX_LANES8 Mask4 sign_bit_set(Doubles4 x) {
  return {_mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_setzero_si256(), _mm256_castpd_si256(x.v)))};
}
KORVEX_LANES8 Mask4 operator==(Doubles4 a, Doubles4 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_EQ_OQ)}; }
KORVEX_LANES8 unsigned lane_bits(Mask4 m) { return static_cast<unsigned>(_mm256_movemask_pd(m.v)); }
KORVEX_LANES8 bool all_lanes(Mask4 m) { return lane_bits(m) == 0xFu; }
KORVEX_LANES8 Doubles4 select(Mask4 c, Doubles4 if_true, Doubles4 if_false) {
  return _mm256_blendv_pd(if_false.v, if_true.v, c.v);
}
KORVEX_LANES8 Doubles4 sqrt(Doubles4 a) { return _mm256_sqrt_pd(a.v); }

/// Eight lanes of two times four doubles, each rounded to float (lanes 0-3 from `low`).
KORVEX_LANES8 Floats8 to_floats(Doubles4 low, Doubles4 high) {
  return _mm256_set_m128(_mm256_cvtpd_ps(high.v), _mm256_cvtpd_ps(low.v));
}

/// Eight 3-vectors, with Vec3's operations.
struct Vec3x8 {
  Floats8 x, y, z;

  KORVEX_LANES8 static Vec3x8 broadcast(Vec3 const& v) { return {v.x, v.y, v.z}; }
  /// Components at first[0 .. 8), first[stride ..) and first[2·stride ..).
  KORVEX_LANES8 static Vec3x8 load(const float* first, std::size_t stride) {
    return {Floats8::load(first), Floats8::load(first + stride), Floats8::load(first + 2 * stride)};
  }
  /// The vector in lane l.
  KORVEX_LANES8 Vec3 lane(unsigned l) const {
    alignas(32) float c[3][8];
    _mm256_store_ps(c[0], x.v), _mm256_store_ps(c[1], y.v), _mm256_store_ps(c[2], z.v);
    return {c[0][l], c[1][l], c[2][l]};
  }
  KORVEX_LANES8 Vec3x8 operator-(Vec3x8 const& b) const { return {x - b.x, y - b.y, z - b.z}; }
  KORVEX_LANES8 Floats8 dot(Vec3x8 const& b) const { return korvex::vec3_dot(*this, b); }
  KORVEX_LANES8 Floats8 length2() const { return dot(*this); }
  KORVEX_LANES8 Floats8 length() const { return sqrtf(length2()); }
  KORVEX_LANES8 static Vec3x8 cross(Vec3x8 const& a, Vec3x8 const& b) { return korvex::vec3_cross(a, b); }
};

// ---- binary16 and bfloat16 arithmetic in float lanes, for expansion_formulas ----

/// x rounded to the nearest binary16 (ties to even) and widened back.
KORVEX_LANES8 Floats8 half_round(Floats8 x) { return _mm256_cvtph_ps(_mm256_cvtps_ph(x.v, _MM_FROUND_TO_NEAREST_INT)); }

/// The sum product + c rounded to odd in float (TwoSum for its error; the product is exact): where inexact,
/// the sum one unit toward zero when it was rounded away from zero (error and sum of opposite signs), with its
/// lowest bit set. Lanes with a non-finite sum give garbage, which their non-finite result sends to the
/// scalar form.
KORVEX_LANES8 Floats8 sum_rounded_to_odd(Floats8 product, Floats8 c) {
  const __m256 sum = _mm256_add_ps(product.v, c.v);
  const __m256 c_part = _mm256_sub_ps(sum, product.v);
  const __m256 error = _mm256_add_ps(_mm256_sub_ps(product.v, _mm256_sub_ps(sum, c_part)), _mm256_sub_ps(c.v, c_part));
  const __m256i rounded_away = _mm256_srai_epi32(_mm256_castps_si256(_mm256_xor_ps(error, sum)), 31);  // 0 or -1
  const __m256i toward_zero = _mm256_add_epi32(_mm256_castps_si256(sum), rounded_away);
  const __m256 odd = _mm256_castsi256_ps(_mm256_or_si256(toward_zero, _mm256_set1_epi32(1)));
  return _mm256_blendv_ps(sum, odd, _mm256_cmp_ps(error, _mm256_setzero_ps(), _CMP_NEQ_UQ));
}

/// binary16 arithmetic in float lanes: a binary16 value is held exactly in a float; each sum, difference and
/// product is rounded once in float and then to binary16, the correctly rounded result (24 >= 2·11 + 2
/// bits), and a fused multiply-add is rounded to odd in float first.
struct HalfLanes {
  KORVEX_LANES8 Floats8 round(Floats8 x) { return half_round(x); }
  KORVEX_LANES8 Floats8 add(Floats8 a, Floats8 b) { return half_round(a + b); }
  KORVEX_LANES8 Floats8 sub(Floats8 a, Floats8 b) { return half_round(a - b); }
  KORVEX_LANES8 Floats8 mul(Floats8 a, Floats8 b) { return half_round(a * b); }
  KORVEX_LANES8 Floats8 fma(Floats8 a, Floats8 b, Floats8 c) { return half_round(sum_rounded_to_odd(a * b, c)); }
  KORVEX_LANES8 Floats8 constant(float x) { return x; }
  /// Eight binary16 values, widened.
  KORVEX_LANES8 Floats8 widen(std::uint16_t const (&v)[8]) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v)));
  }
};

/// bfloat16 arithmetic in float lanes, each result rounded once in float (a fused one to odd) and then to
/// bfloat16: the double arithmetic's bits wherever no value is a float subnormal and none overflows, which
/// its callers check.
struct Bf16Lanes {
  /// Nearest bfloat16, ties to even.
  KORVEX_LANES8 Floats8 round(Floats8 x) {
    __m256i bits = _mm256_castps_si256(x.v);
    const __m256i lowest_kept = _mm256_and_si256(_mm256_srli_epi32(bits, 16), _mm256_set1_epi32(1));
    bits = _mm256_add_epi32(bits, _mm256_add_epi32(_mm256_set1_epi32(0x7FFF), lowest_kept));
    return _mm256_castsi256_ps(_mm256_and_si256(bits, _mm256_set1_epi32(int(0xFFFF0000u))));
  }
  KORVEX_LANES8 Floats8 add(Floats8 a, Floats8 b) { return round(a + b); }
  KORVEX_LANES8 Floats8 sub(Floats8 a, Floats8 b) { return round(a - b); }
  KORVEX_LANES8 Floats8 mul(Floats8 a, Floats8 b) { return round(a * b); }
  KORVEX_LANES8 Floats8 fma(Floats8 a, Floats8 b, Floats8 c) { return round(sum_rounded_to_odd(a * b, c)); }
  /// An exact doubling, not rounded.
  KORVEX_LANES8 Floats8 twice(Floats8 x) { return x + x; }
  KORVEX_LANES8 Floats8 constant(float x) { return x; }
  /// Eight bfloat16 values, widened.
  KORVEX_LANES8 Floats8 widen(std::uint16_t const (&v)[8]) {
    const __m256i wide = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v)));
    return _mm256_castsi256_ps(_mm256_slli_epi32(wide, 16));
  }
};

#undef KORVEX_LANES8

}  // namespace korvex::cpu_engine::lanes8

namespace korvex {
template <>
inline constexpr unsigned kLanesOf<cpu_engine::lanes8::Floats8> = 8;
}  // namespace korvex

#endif
