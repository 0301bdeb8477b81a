// Eight expansion values at one query at once (x86-64 with AVX2, F16C and FMA, chosen at run time): the
// operations of f16c_expansion_term on eight lanes, with the same roundings (see expansion_term_f16c.cpp),
// the order-2 terms in float. A lane whose result is not finite, or whose stored order-2 values lie outside
// the range where float surely gives the double arithmetic's bits, is computed again by f16c_expansion_term.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "expansion_term.h"

#pragma GCC push_options
#pragma GCC target("avx2,f16c,fma")
#include "expansion_formulas.h"
#pragma GCC pop_options

namespace korvex::cpu_engine {
namespace {

#define KORVEX_AVX2 [[gnu::target("avx2,f16c,fma"), gnu::always_inline]] inline

/// A record of eight lanes: the 30 stored 16-bit values, value k of every lane side by side.
struct Transposed {
  alignas(32) std::uint16_t value[30][8];
};

/// Values first to first + 7 of each lane's record (8 lanes by 8 values, 16 bits each) turned into eight
/// rows of eight lanes: three rounds of interleaving.
KORVEX_AVX2 void transpose_block(ExpansionRequest const (&requests)[8], unsigned first, Transposed& t) {
  __m128i r[8];
#pragma GCC unroll 8
  for (unsigned lane = 0; lane < 8; ++lane) {
    const auto* record = reinterpret_cast<const std::uint16_t*>(requests[lane].coefficients);
    r[lane] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(record + first));
  }
  __m128i pairs[8], quads[8];
#pragma GCC unroll 4
  for (unsigned k = 0; k < 4; ++k) {
    pairs[k] = _mm_unpacklo_epi16(r[2 * k], r[2 * k + 1]);
    pairs[k + 4] = _mm_unpackhi_epi16(r[2 * k], r[2 * k + 1]);
  }
  // pairs[k], k < 4: values 0-3 of lanes 2k and 2k + 1, interleaved; pairs[k + 4]: values 4-7 of them.
#pragma GCC unroll 2
  for (unsigned half = 0; half < 8; half += 4) {
    quads[half] = _mm_unpacklo_epi32(pairs[half], pairs[half + 1]);
    quads[half + 1] = _mm_unpackhi_epi32(pairs[half], pairs[half + 1]);
    quads[half + 2] = _mm_unpacklo_epi32(pairs[half + 2], pairs[half + 3]);
    quads[half + 3] = _mm_unpackhi_epi32(pairs[half + 2], pairs[half + 3]);
  }
  // quads[h + i] (h = 0 or 4, i = 0 or 1): values h + 2i and h + 2i + 1 of lanes 0-3; quads[h + 2 + i]: of
  // lanes 4-7.
#pragma GCC unroll 2
  for (unsigned half = 0; half < 8; half += 4) {
#pragma GCC unroll 2
    for (unsigned i = 0; i < 2; ++i) {
      const unsigned value = first + half + 2 * i;
      _mm_store_si128(reinterpret_cast<__m128i*>(t.value[value]),
                      _mm_unpacklo_epi64(quads[half + i], quads[half + i + 2]));
      _mm_store_si128(reinterpret_cast<__m128i*>(t.value[value + 1]),
                      _mm_unpackhi_epi64(quads[half + i], quads[half + i + 2]));
    }
  }
}

/// The eight lanes' records side by side (the last block overlaps the one before, so that the records'
/// padding is never read).
KORVEX_AVX2 Transposed transposed(ExpansionRequest const (&requests)[8]) {
  Transposed t;
  transpose_block(requests, 0, t);
  transpose_block(requests, 8, t);
  transpose_block(requests, 16, t);
  transpose_block(requests, 22, t);
  return t;
}

// ---- binary16 in float ----

KORVEX_AVX2 __m256 h_round(__m256 x) { return _mm256_cvtph_ps(_mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT)); }
KORVEX_AVX2 __m256 h_add(__m256 a, __m256 b) { return h_round(_mm256_add_ps(a, b)); }
KORVEX_AVX2 __m256 h_sub(__m256 a, __m256 b) { return h_round(_mm256_sub_ps(a, b)); }
KORVEX_AVX2 __m256 h_mul(__m256 a, __m256 b) { return h_round(_mm256_mul_ps(a, b)); }

/// The sum product + c rounded to odd in float (TwoSum for its error; the product is exact): where inexact,
/// the sum one unit toward zero when it was rounded away from zero (error and sum of opposite signs), with its
/// lowest bit set. Lanes with a non-finite sum give garbage, which their non-finite result sends to the
/// scalar form.
KORVEX_AVX2 __m256 sum_rounded_to_odd(__m256 product, __m256 c) {
  const __m256 sum = _mm256_add_ps(product, c);
  const __m256 c_part = _mm256_sub_ps(sum, product);
  const __m256 error =
      _mm256_add_ps(_mm256_sub_ps(product, _mm256_sub_ps(sum, c_part)), _mm256_sub_ps(c, c_part));
  const __m256i rounded_away = _mm256_srai_epi32(_mm256_castps_si256(_mm256_xor_ps(error, sum)), 31);  // 0 or -1
  const __m256i toward_zero = _mm256_add_epi32(_mm256_castps_si256(sum), rounded_away);
  const __m256 odd = _mm256_castsi256_ps(_mm256_or_si256(toward_zero, _mm256_set1_epi32(1)));
  return _mm256_blendv_ps(sum, odd, _mm256_cmp_ps(error, _mm256_setzero_ps(), _CMP_NEQ_UQ));
}
KORVEX_AVX2 __m256 h_fma(__m256 a, __m256 b, __m256 c) { return h_round(sum_rounded_to_odd(_mm256_mul_ps(a, b), c)); }
/// binary16 arithmetic in float on eight lanes, for expansion_formulas.
struct HalfInFloat {
  KORVEX_AVX2 __m256 round(__m256 x) { return h_round(x); }
  KORVEX_AVX2 __m256 add(__m256 a, __m256 b) { return h_add(a, b); }
  KORVEX_AVX2 __m256 sub(__m256 a, __m256 b) { return h_sub(a, b); }
  KORVEX_AVX2 __m256 mul(__m256 a, __m256 b) { return h_mul(a, b); }
  KORVEX_AVX2 __m256 fma(__m256 a, __m256 b, __m256 c) { return h_fma(a, b, c); }
  KORVEX_AVX2 __m256 constant(float x) { return _mm256_set1_ps(x); }
};
KORVEX_AVX2 __m256 h_values(std::uint16_t const (&v)[8]) {
  return _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(v)));
}

// ---- bfloat16 in float ----

/// bfloat16 arithmetic in float on eight lanes, for expansion_formulas: each result rounded once in float
/// (a fused one to odd) and then to bfloat16, the double arithmetic's bits wherever no value is a float
/// subnormal and none overflows (see GuardedFloatBf16). outside_float_range finds the lanes where that
/// could fail from the stored values alone.
struct Bf16InFloat {
  KORVEX_AVX2 __m256 round(__m256 x) {
    __m256i bits = _mm256_castps_si256(x);
    const __m256i lowest_kept = _mm256_and_si256(_mm256_srli_epi32(bits, 16), _mm256_set1_epi32(1));
    bits = _mm256_add_epi32(bits, _mm256_add_epi32(_mm256_set1_epi32(0x7FFF), lowest_kept));
    return _mm256_castsi256_ps(_mm256_and_si256(bits, _mm256_set1_epi32(int(0xFFFF0000u))));
  }
  KORVEX_AVX2 __m256 add(__m256 a, __m256 b) { return round(_mm256_add_ps(a, b)); }
  KORVEX_AVX2 __m256 sub(__m256 a, __m256 b) { return round(_mm256_sub_ps(a, b)); }
  KORVEX_AVX2 __m256 mul(__m256 a, __m256 b) { return round(_mm256_mul_ps(a, b)); }
  KORVEX_AVX2 __m256 fma(__m256 a, __m256 b, __m256 c) { return round(sum_rounded_to_odd(_mm256_mul_ps(a, b), c)); }
  KORVEX_AVX2 __m256 twice(__m256 x) { return _mm256_add_ps(x, x); }
  KORVEX_AVX2 __m256 widen(std::uint16_t const (&v)[8]) {
    const __m256i wide = _mm256_cvtepu16_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(v)));
    return _mm256_castsi256_ps(_mm256_slli_epi32(wide, 16));
  }
  KORVEX_AVX2 __m256 constant(float x) { return _mm256_set1_ps(x); }
};

/// Bits of the lanes whose second-order values may take the float form outside its range: a lane is in
/// range when each of its 18 values is 0 or has a magnitude in [2^-47, 2^110]. Why that suffices: the
/// direction's components are binary16 values, multiples of 2^-24, so every product of three is a multiple
/// of 2^-72; a stored value of magnitude at least 2^-47 is a multiple of 2^-54. Every value the formula
/// forms from them (products, sums, their roundings, a fused sum's error) is then a multiple of 2^-126, so
/// 0 or a float normal, and at most 2^10 times the largest stored value, far below float's overflow.
KORVEX_AVX2 int outside_float_range(Transposed const& t) {
  // Two rows of eight lanes at a time; value k of lane l at 16-bit position l of row k.
  const __m256i magnitude_bits = _mm256_set1_epi16(0x7FFF);
  __m256i smallest_less_one = _mm256_set1_epi16(-1), largest = _mm256_setzero_si256();
  for (unsigned k = 12; k < 30; k += 2) {
    const __m256i magnitude =
        _mm256_and_si256(_mm256_load_si256(reinterpret_cast<const __m256i*>(t.value[k])), magnitude_bits);
    // 0 becomes 0xFFFF, out of the way of the smallest nonzero magnitude.
    smallest_less_one = _mm256_min_epu16(smallest_less_one, _mm256_sub_epi16(magnitude, _mm256_set1_epi16(1)));
    largest = _mm256_max_epu16(largest, magnitude);
  }
  const __m128i smallest = _mm_min_epu16(_mm256_castsi256_si128(smallest_less_one),
                                         _mm256_extracti128_si256(smallest_less_one, 1));
  const __m128i most = _mm_max_epu16(_mm256_castsi256_si128(largest), _mm256_extracti128_si256(largest, 1));
  constexpr short kSmallestInRange = 80 << 7;  // 2^-47: biased exponent 80, no fraction
  constexpr short kLargestInRange = 237 << 7;  // 2^110
  const __m128i small_enough = _mm_cmpeq_epi16(_mm_min_epu16(most, _mm_set1_epi16(kLargestInRange)), most);
  const __m128i large_enough =
      _mm_cmpeq_epi16(_mm_max_epu16(smallest, _mm_set1_epi16(kSmallestInRange - 1)), smallest);
  const __m128i in_range = _mm_and_si128(small_enough, large_enough);
  return ~_mm_movemask_epi8(_mm_packs_epi16(in_range, _mm_setzero_si128())) & 0xFF;
}

/// computeZeroOrderContribution.
KORVEX_AVX2 __m256 zero_order(Transposed const& t, __m256 ux, __m256 uy, __m256 uz) {
  const __m256 z[3] = {h_values(t.value[0]), h_values(t.value[1]), h_values(t.value[2])};
  HalfInFloat a;
  return expansion_formulas::zero_order(a, z, ux, uy, uz);
}

/// computeFirstOrderContribution.
KORVEX_AVX2 __m256 first_order(Transposed const& t, __m256 ux, __m256 uy, __m256 uz) {
  __m256 f[9];
  for (int k = 0; k < 9; ++k) f[k] = h_values(t.value[3 + k]);
  HalfInFloat a;
  return expansion_formulas::first_order(a, f, ux, uy, uz);
}

/// computeSecondOrderContribution.
KORVEX_AVX2 __m256 second_order(Transposed const& t, __m256 ux, __m256 uy, __m256 uz) {
  Bf16InFloat a;
  __m256 s[18];
  for (int k = 0; k < 18; ++k) s[k] = a.widen(t.value[12 + k]);
  return expansion_formulas::second_order(a, s, ux, uy, uz);
}

#undef KORVEX_AVX2

}  // namespace

[[gnu::target("avx2,f16c,fma")]] void avx2_expansion_terms(Vec3 const& q, ExpansionRequest const (&requests)[8],
                                                            float (&terms)[8]) {
  const Transposed t = transposed(requests);
  alignas(32) float center[3][8];
  for (unsigned lane = 0; lane < 8; ++lane) {
    center[0][lane] = requests[lane].center->x;
    center[1][lane] = requests[lane].center->y;
    center[2][lane] = requests[lane].center->z;
  }
  const __m256 rx = _mm256_sub_ps(_mm256_load_ps(center[0]), _mm256_set1_ps(q.x));
  const __m256 ry = _mm256_sub_ps(_mm256_load_ps(center[1]), _mm256_set1_ps(q.y));
  const __m256 rz = _mm256_sub_ps(_mm256_load_ps(center[2]), _mm256_set1_ps(q.z));
  // Vec3::length2: fma(z, z, fma(x, x, y·y)).
  const __m256 length2 = _mm256_fmadd_ps(rz, rz, _mm256_fmadd_ps(rx, rx, _mm256_mul_ps(ry, ry)));
  const __m256 g = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_sqrt_ps(length2));
  const __m256 ux = h_round(_mm256_mul_ps(rx, g)), uy = h_round(_mm256_mul_ps(ry, g));
  const __m256 uz = h_round(_mm256_mul_ps(rz, g));
  const __m256 g2 = _mm256_mul_ps(g, g);
  const __m256 g3 = _mm256_mul_ps(g, g2);
  const __m256 g4 = _mm256_mul_ps(g, g3);
  const __m256 inv_4pi = _mm256_set1_ps(0.07957747f);
  const __m256 t0 = _mm256_mul_ps(g2, inv_4pi), t1 = _mm256_mul_ps(g3, inv_4pi), t2 = _mm256_mul_ps(g4, inv_4pi);
  const __m256 w0 = zero_order(t, ux, uy, uz);
  const __m256 w1 = first_order(t, ux, uy, uz);
  const __m256 w2 = second_order(t, ux, uy, uz);
  const __m256 term = _mm256_fmadd_ps(t2, w2, _mm256_fmadd_ps(t1, w1, _mm256_mul_ps(t0, w0)));
  _mm256_storeu_ps(terms, term);
  const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), term);
  const __m256 not_finite = _mm256_cmp_ps(magnitude, _mm256_set1_ps(INFINITY), _CMP_NLT_UQ);
  for (int redo = _mm256_movemask_ps(not_finite) | outside_float_range(t); redo != 0; redo &= redo - 1) {
    const unsigned lane = static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(redo)));
    terms[lane] = f16c_expansion_term(q, *requests[lane].center, *requests[lane].coefficients);
  }
}

}  // namespace korvex::cpu_engine
#endif
