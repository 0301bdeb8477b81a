#pragma once
// binary16 <-> float conversion, on the F16C instructions where the CPU has
// them and bit-exact integer code elsewhere.
//
// Device code compiled for baseline x86-64 cannot inline F16C intrinsics, so
// the two instructions are emitted by inline assembly behind a flag set once
// at start-up (a constant when the build targets F16C). Both ignore FTZ/DAZ
// for binary16 values (a float subnormal input rounds to a binary16 zero
// either way), and the rounding mode comes from the immediate, not MXCSR.
#include <cpu_device/half_bits.h>

#include <bit>
#include <cstdint>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace cpu_device {

#if defined(__x86_64__)

#if defined(__F16C__)
inline constexpr bool f16c_available = true;
#else
inline bool cpu_has_f16c() {
  __builtin_cpu_init();
  // F16C is VEX-encoded, so the OS must also save the AVX register state.
  return __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
}

/// False until the static initialiser has run; the integer path is exact too.
inline const bool f16c_available = cpu_has_f16c();
#endif

inline float f16c_half_to_float(std::uint16_t h) {
  float f;
  asm("vcvtph2ps %1, %0" : "=x"(f) : "x"(_mm_cvtsi32_si128(h)));
  return f;
}

inline std::uint16_t f16c_float_to_half(float f) {
  __m128i h;
  asm("vcvtps2ph $0, %1, %0" : "=x"(h) : "x"(f));  // immediate 0: round to nearest even
  return std::uint16_t(_mm_cvtsi128_si32(h));
}

inline float half_to_float(std::uint16_t h) {
  if (!f16c_available) return half_bits_to_float(h);
  const float f = f16c_half_to_float(h);
  // F16C keeps NaN payloads; the GPU returns its canonical NaN.
  return f == f ? f : std::bit_cast<float>(Binary32::canonical_nan);
}

inline std::uint16_t float_to_half(float f) {
  if (!f16c_available) return float_to_half_bits(f);
  const std::uint16_t h = f16c_float_to_half(f);
  return is_nan_bits<Binary16>(h) ? Binary16::canonical_nan : h;
}

#else

inline float half_to_float(std::uint16_t h) { return half_bits_to_float(h); }
inline std::uint16_t float_to_half(float f) { return float_to_half_bits(f); }

#endif

}  // namespace cpu_device
