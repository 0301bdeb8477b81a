#pragma once
// Correctly rounded binary16 and bfloat16 arithmetic, shared by __half and
// __nv_bfloat16.
//
// Each format computes in a wider IEEE type whose precision p' satisfies
// p' >= 2p + 2, so one operation there followed by rounding to the format is
// the correctly rounded result (Figueroa 1995) for +, -, *, / and sqrt:
// binary16 (p = 11) in float, bfloat16 (p = 8) in double. No wide value is
// ever subnormal (binary16 values are normal floats and their results stay
// above 2^-48; bfloat16 results stay above 2^-266 in double), so FTZ/DAZ
// never change a result. A fused multiply-add has no such guarantee and is
// rounded to odd in double first (Boldo & Melquiond 2008).
#include <cpu_device/half_bits.h>
#include <cpu_device/half_f16c.h>

#include <bit>
#include <cmath>
#include <cstdint>

namespace cpu_device::half_arithmetic {

struct Binary16Arithmetic {
  using Format = Binary16;
  static float widen(std::uint16_t v) { return half_to_float(v); }
  static std::uint16_t narrow(float w) { return float_to_half(w); }
  static std::uint16_t narrow(double w) { return double_to_half_bits(w); }
};

struct BFloat16Arithmetic {
  using Format = BFloat16;
  static double widen(std::uint16_t v) { return float_bits_to_double(std::uint32_t(v) << 16); }
  static std::uint16_t narrow(double w) { return double_to_bfloat16_bits(w); }
};

/// Specialised for each 16-bit type T: one of the two arithmetics above plus
/// `bits(T)` and `from_bits(std::uint16_t)`.
template <class T>
struct Arithmetic;

template <class T>
inline std::uint16_t bits_of(T v) {
  return Arithmetic<T>::bits(v);
}
template <class T>
inline T from_bits(std::uint16_t b) {
  return Arithmetic<T>::from_bits(b);
}
/// The exact value in the wide type.
template <class T>
inline auto wide(T v) {
  return Arithmetic<T>::widen(bits_of(v));
}
template <class T, class Wide>
inline T rounded(Wide w) {
  return from_bits<T>(Arithmetic<T>::narrow(w));
}

/// a * b + c rounded to odd in double (the neighbour with an odd last bit
/// unless exact), which rounds correctly to any format of at most 51 bits.
/// Requires a * b to be exact in double, as for products of two 16-bit values.
inline double fma_rounded_to_odd(double a, double b, double c) {
  const double product = a * b;
  const double sum = product + c;
  if (!std::isfinite(sum)) return sum;
  // Knuth's TwoSum: product + c == sum + error exactly.
  const double c_part = sum - product;
  const double error = (product - (sum - c_part)) + (c - c_part);
  std::uint64_t bits = std::bit_cast<std::uint64_t>(sum);
  if (error != 0 && (bits & 1) == 0) bits = (error > 0) == (sum > 0) ? bits + 1 : bits - 1;
  return std::bit_cast<double>(bits);
}

template <class T>
inline T add(T a, T b) {
  return rounded<T>(wide(a) + wide(b));
}
template <class T>
inline T subtract(T a, T b) {
  return rounded<T>(wide(a) - wide(b));
}
template <class T>
inline T multiply(T a, T b) {
  return rounded<T>(wide(a) * wide(b));
}
template <class T>
inline T divide(T a, T b) {
  return rounded<T>(wide(a) / wide(b));
}
template <class T>
inline T square_root(T a) {
  return rounded<T>(std::sqrt(wide(a)));
}
template <class T>
inline T fused_multiply_add(T a, T b, T c) {
  return rounded<T>(fma_rounded_to_odd(wide(a), wide(b), wide(c)));
}

template <class T>
using FormatOf = typename Arithmetic<T>::Format;

template <class T>
inline T negate(T a) {
  return from_bits<T>(bits_of(a) ^ FormatOf<T>::sign_mask);
}
template <class T>
inline T absolute(T a) {
  return from_bits<T>(bits_of(a) & ~FormatOf<T>::sign_mask);
}
template <class T>
inline T one_or_zero(bool b) {
  return from_bits<T>(b ? FormatOf<T>::one : 0);
}

template <class T>
inline bool is_nan(T a) {
  return is_nan_bits<FormatOf<T>>(bits_of(a));
}
/// -1 for negative infinity, 1 for positive infinity, 0 otherwise.
template <class T>
inline int infinity_sign(T a) {
  const std::uint16_t b = bits_of(a);
  if ((b & ~FormatOf<T>::sign_mask) != FormatOf<T>::infinity) return 0;
  return (b & FormatOf<T>::sign_mask) != 0 ? -1 : 1;
}

/// Orders non-NaN values with -0 below +0, as the GPU's minimum and maximum do.
template <class T>
inline int order_key(T a) {
  const std::uint16_t b = bits_of(a);
  const int magnitude = b & ~FormatOf<T>::sign_mask;
  return (b & FormatOf<T>::sign_mask) != 0 ? -magnitude - 1 : magnitude;
}
/// Minimum or maximum that ignores a NaN operand (NaN only if both are NaN).
template <bool Maximum, class T>
inline T extremum(T a, T b) {
  if (is_nan(a)) return is_nan(b) ? from_bits<T>(FormatOf<T>::canonical_nan) : b;
  if (is_nan(b)) return a;
  return (order_key(a) > order_key(b)) == Maximum ? a : b;
}
/// Minimum or maximum that is the canonical NaN if either operand is NaN.
template <bool Maximum, class T>
inline T extremum_nan(T a, T b) {
  if (is_nan(a) || is_nan(b)) return from_bits<T>(FormatOf<T>::canonical_nan);
  return extremum<Maximum>(a, b);
}

// Ordered comparisons: false when an operand is NaN.
template <class T>
inline bool equal(T a, T b) {
  return wide(a) == wide(b);
}
template <class T>
inline bool less(T a, T b) {
  return wide(a) < wide(b);
}
template <class T>
inline bool less_equal(T a, T b) {
  return wide(a) <= wide(b);
}

}  // namespace cpu_device::half_arithmetic
