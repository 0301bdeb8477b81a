// Eight expansion values at one query at once (x86-64 with AVX2, F16C and FMA, chosen at run time): the
// formulas of f16c_expansion_term (expansion_formulas.h) in the eight-lane binary16 and bfloat16 arithmetic
// of lanes8.h, with the same roundings (see expansion_term_f16c.cpp), the order-2 terms in float. A lane whose result
// is not finite, or whose stored order-2 values lie outside the range where float surely gives the double arithmetic's
// bits, is computed again by f16c_expansion_term.
#if defined(__x86_64__)
#include <cstdint>
#include <cstring>

#include "expansion_formulas.h"
#include "expansion_term.h"
#include "lanes8.h"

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
  const __m128i smallest =
      _mm_min_epu16(_mm256_castsi256_si128(smallest_less_one), _mm256_extracti128_si256(smallest_less_one, 1));
  const __m128i most = _mm_max_epu16(_mm256_castsi256_si128(largest), _mm256_extracti128_si256(largest, 1));
  constexpr short kSmallestInRange = 80 << 7;  // 2^-47: biased exponent 80, no fraction
  constexpr short kLargestInRange = 237 << 7;  // 2^110
  const __m128i small_enough = _mm_cmpeq_epi16(_mm_min_epu16(most, _mm_set1_epi16(kLargestInRange)), most);
  const __m128i large_enough = _mm_cmpeq_epi16(_mm_max_epu16(smallest, _mm_set1_epi16(kSmallestInRange - 1)), smallest);
  const __m128i in_range = _mm_and_si128(small_enough, large_enough);
  return ~_mm_movemask_epi8(_mm_packs_epi16(in_range, _mm_setzero_si128())) & 0xFF;
}

using lanes8::Floats8;

/// computeZeroOrderContribution.
KORVEX_AVX2 Floats8 zero_order(Transposed const& t, Floats8 ux, Floats8 uy, Floats8 uz) {
  lanes8::HalfLanes a;
  const Floats8 z[3] = {a.widen(t.value[0]), a.widen(t.value[1]), a.widen(t.value[2])};
  return expansion_formulas::zero_order(a, z, ux, uy, uz);
}

/// computeFirstOrderContribution.
KORVEX_AVX2 Floats8 first_order(Transposed const& t, Floats8 ux, Floats8 uy, Floats8 uz) {
  lanes8::HalfLanes a;
  Floats8 f[9];
  for (int k = 0; k < 9; ++k) f[k] = a.widen(t.value[3 + k]);
  return expansion_formulas::first_order(a, f, ux, uy, uz);
}

/// computeSecondOrderContribution.
KORVEX_AVX2 Floats8 second_order(Transposed const& t, Floats8 ux, Floats8 uy, Floats8 uz) {
  lanes8::Bf16Lanes a;
  Floats8 s[18];
  for (int k = 0; k < 18; ++k) s[k] = a.widen(t.value[12 + k]);
  return expansion_formulas::second_order(a, s, ux, uy, uz);
}

#undef KORVEX_AVX2

}  // namespace

KORVEX_LANES8_ENTRY void avx2_expansion_terms(Vec3 const& q, ExpansionRequest const (&requests)[8], float (&terms)[8]) {
  const Transposed t = transposed(requests);
  alignas(32) float center[3][8];
  for (unsigned lane = 0; lane < 8; ++lane) {
    center[0][lane] = requests[lane].center->x;
    center[1][lane] = requests[lane].center->y;
    center[2][lane] = requests[lane].center->z;
  }
  // compute_node_approximation's float steps (f16c_expansion_term's), on lanes.
  const lanes8::Vec3x8 r = lanes8::Vec3x8::load(center[0], 8) - lanes8::Vec3x8::broadcast(q);
  const Floats8 g = 1.0f / sqrtf(r.length2());
  const Floats8 ux = lanes8::half_round(r.x * g), uy = lanes8::half_round(r.y * g);
  const Floats8 uz = lanes8::half_round(r.z * g);
  const Floats8 g2 = g * g;
  const Floats8 g3 = g * g2;
  const Floats8 g4 = g * g3;
  const Floats8 t0 = g2 * 0.07957747f, t1 = g3 * 0.07957747f, t2 = g4 * 0.07957747f;  // 1/(4π)
  const Floats8 w0 = zero_order(t, ux, uy, uz);
  const Floats8 w1 = first_order(t, ux, uy, uz);
  const Floats8 w2 = second_order(t, ux, uy, uz);
  const Floats8 term = fmaf(t2, w2, fmaf(t1, w1, t0 * w0));
  term.store(terms);
  const unsigned not_finite = lane_bits(!(fabsf(term) < INFINITY));
  for (unsigned redo = not_finite | unsigned(outside_float_range(t)); redo != 0; redo &= redo - 1) {
    const unsigned lane = static_cast<unsigned>(__builtin_ctz(redo));
    terms[lane] = f16c_expansion_term(q, *requests[lane].center, *requests[lane].coefficients);
  }
}

}  // namespace korvex::cpu_engine
#endif
