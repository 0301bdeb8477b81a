#pragma once
// Bit-level encoding and rounding of IEEE 754 binary16 and bfloat16.
// Everything here is integer arithmetic on the encodings (plus exact double
// arithmetic on normal doubles), so results are the same whether or not the
// thread flushes float subnormals (MXCSR FTZ/DAZ): bfloat16 subnormals are
// float subnormals, and no binary16 or bfloat16 value may ever be flushed.
#include <bit>
#include <concepts>
#include <cstdint>
#include <type_traits>

namespace cpu_device {

/// An IEEE 754 binary interchange format: sign, exponent field, fraction field.
template <class BitsType, int ExponentBits, int FractionBits>
struct BinaryFormat {
  using Bits = BitsType;
  static constexpr int exponent_bits = ExponentBits;
  static constexpr int fraction_bits = FractionBits;
  static constexpr int bias = (1 << (ExponentBits - 1)) - 1;
  static constexpr int min_normal_exponent = 1 - bias;
  static constexpr int max_exponent = bias;
  static constexpr Bits sign_mask = Bits(Bits(1) << (ExponentBits + FractionBits));
  static constexpr Bits fraction_mask = Bits((Bits(1) << FractionBits) - 1);
  static constexpr Bits infinity = Bits(((Bits(1) << ExponentBits) - 1) << FractionBits);
  static constexpr Bits largest_finite = Bits(infinity - 1);
  static constexpr Bits one = Bits(Bits(bias) << FractionBits);
  /// The NaN a GPU produces: positive, every exponent and fraction bit set.
  static constexpr Bits canonical_nan = Bits(infinity | fraction_mask);
};

using Binary16 = BinaryFormat<std::uint16_t, 5, 10>;
using BFloat16 = BinaryFormat<std::uint16_t, 8, 7>;
using Binary32 = BinaryFormat<std::uint32_t, 8, 23>;
using Binary64 = BinaryFormat<std::uint64_t, 11, 52>;

enum class Rounding { nearest_even, toward_zero, down, up };

template <class Format>
constexpr bool is_nan_bits(typename Format::Bits v) {
  return (v & ~Format::sign_mask) > Format::infinity;
}

/// Whether rounding an inexact magnitude moves it away from zero, given for
/// round-to-nearest-even whether it lies above the midpoint (or on it, next
/// to an odd value).
constexpr bool rounds_away_from_zero(Rounding mode, bool negative, bool nearest_goes_up) {
  switch (mode) {
    case Rounding::nearest_even:
      return nearest_goes_up;
    case Rounding::toward_zero:
      return false;
    case Rounding::down:
      return negative;
    case Rounding::up:
      return !negative;
  }
  return false;
}

/// Rounds the exact value (-1)^negative * significand * 2^exponent to Format.
/// Overflow follows IEEE 754: infinity where the rounding direction points
/// away from zero, the largest finite value otherwise.
template <class Format>
constexpr typename Format::Bits round_to_format(bool negative, std::uint64_t significand, int exponent, Rounding mode) {
  using Bits = typename Format::Bits;
  using Wide = unsigned __int128;
  const Bits sign = negative ? Format::sign_mask : Bits(0);
  if (significand == 0) return sign;
  const Bits overflow =
      Bits(sign | (rounds_away_from_zero(mode, negative, true) ? Format::infinity : Format::largest_finite));

  // The value lies in [2^value_exponent, 2^(value_exponent + 1)); below the
  // normal range the unit in the last place stays that of the smallest normal.
  const int value_exponent = exponent + 63 - std::countl_zero(significand);
  if (value_exponent > Format::max_exponent) return overflow;
  const int scale_exponent =
      value_exponent < Format::min_normal_exponent ? Format::min_normal_exponent : value_exponent;
  const int dropped = scale_exponent - Format::fraction_bits - exponent;

  std::uint64_t kept = significand;
  bool increment = false;
  if (dropped < 0) {
    kept = significand << -dropped;  // exact: fits in fraction_bits + 1 bits
  } else if (dropped > 0) {
    // Shifted by more than 127 bits the value lies far below half a unit.
    const int shift = dropped < 127 ? dropped : 127;
    const Wide remainder = Wide(significand) & ((Wide(1) << shift) - 1);
    const Wide half = Wide(1) << (shift - 1);
    kept = std::uint64_t(Wide(significand) >> shift);
    increment = remainder != 0 &&
                rounds_away_from_zero(mode, negative, remainder > half || (remainder == half && (kept & 1) != 0));
  }
  // kept carries the implicit bit for normal results, so adding it to the
  // exponent field minus one yields the encoding, and a carry out of the
  // fraction moves into the exponent (up to infinity) by itself.
  const std::uint64_t encoded =
      (std::uint64_t(scale_exponent - Format::min_normal_exponent) << Format::fraction_bits) + kept + increment;
  if (encoded >= Format::infinity) return overflow;
  return Bits(sign | Bits(encoded));
}

/// narrow_bits() for NaNs, infinities, zeros, results outside the normal
/// range of To and the directed roundings; kept out of line so that the
/// common case inlines into every operation.
template <class To, class From>
[[gnu::noinline]] constexpr typename To::Bits narrow_bits_general(typename From::Bits v, Rounding mode) {
  const bool negative = (v & From::sign_mask) != 0;
  const auto magnitude = typename From::Bits(v & ~From::sign_mask);
  if (magnitude >= From::infinity) {
    if (magnitude > From::infinity) return To::canonical_nan;
    return typename To::Bits((negative ? To::sign_mask : 0) | To::infinity);
  }
  const int exponent_field = int(magnitude >> From::fraction_bits);
  const std::uint64_t fraction = magnitude & From::fraction_mask;
  if (exponent_field == 0) {
    return round_to_format<To>(negative, fraction, From::min_normal_exponent - From::fraction_bits, mode);
  }
  return round_to_format<To>(negative, fraction | (std::uint64_t(1) << From::fraction_bits),
                             exponent_field - From::bias - From::fraction_bits, mode);
}

/// Rounds a value of the wider format From (Binary32 or Binary64) to To.
/// NaNs become To's canonical NaN; infinities and zeros keep their sign.
template <class To, class From>
constexpr typename To::Bits narrow_bits(typename From::Bits v, Rounding mode) {
  using Bits = typename From::Bits;
  constexpr int dropped = From::fraction_bits - To::fraction_bits;
  constexpr int rebias = From::bias - To::bias;
  constexpr int to_exponent_fields = int(To::infinity >> To::fraction_bits);
  const auto magnitude = Bits(v & ~From::sign_mask);
  const int exponent_field = int(magnitude >> From::fraction_bits);
  if (mode != Rounding::nearest_even || exponent_field <= rebias || exponent_field - rebias >= to_exponent_fields) {
    return narrow_bits_general<To, From>(v, mode);
  }
  // A normal result: round at the last kept bit, where a carry out of the
  // fraction moves into the exponent (up to infinity) by itself.
  const auto half_unit_below = Bits((Bits(1) << (dropped - 1)) - 1);
  const auto rounded = Bits(magnitude + half_unit_below + ((magnitude >> dropped) & 1));
  const auto sign = (v & From::sign_mask) != 0 ? To::sign_mask : 0;
  return typename To::Bits(sign | ((rounded >> dropped) - (Bits(rebias) << To::fraction_bits)));
}

/// Rounds an integer to nearest even, as CUDA's integer constructors do.
template <class Format, std::integral I>
constexpr typename Format::Bits integer_to_format(I i) {
  bool negative = false;
  if constexpr (std::is_signed_v<I>) negative = i < 0;
  const std::uint64_t magnitude = negative ? 0 - std::uint64_t(i) : std::uint64_t(i);
  return round_to_format<Format>(negative, magnitude, 0, Rounding::nearest_even);
}

constexpr std::uint16_t float_to_half_bits(float f, Rounding mode = Rounding::nearest_even) {
  return narrow_bits<Binary16, Binary32>(std::bit_cast<std::uint32_t>(f), mode);
}
constexpr std::uint16_t double_to_half_bits(double d) {
  return narrow_bits<Binary16, Binary64>(std::bit_cast<std::uint64_t>(d), Rounding::nearest_even);
}
constexpr std::uint16_t float_to_bfloat16_bits(float f, Rounding mode = Rounding::nearest_even) {
  return narrow_bits<BFloat16, Binary32>(std::bit_cast<std::uint32_t>(f), mode);
}
constexpr std::uint16_t double_to_bfloat16_bits(double d) {
  return narrow_bits<BFloat16, Binary64>(std::bit_cast<std::uint64_t>(d), Rounding::nearest_even);
}

/// Exact widening of binary16; NaNs widen to the canonical float NaN 0x7FFFFFFF.
/// Every binary16 value is a normal float or zero, so the subnormal case can
/// scale in float arithmetic without meeting FTZ/DAZ.
constexpr float half_bits_to_float(std::uint16_t h) {
  const std::uint32_t sign = std::uint32_t(h & Binary16::sign_mask) << 16;
  const std::uint32_t magnitude = h & ~Binary16::sign_mask;
  if (magnitude > Binary16::infinity) return std::bit_cast<float>(Binary32::canonical_nan);
  if (magnitude == Binary16::infinity) return std::bit_cast<float>(sign | Binary32::infinity);
  if (magnitude >= (1u << Binary16::fraction_bits)) {
    constexpr std::uint32_t rebias = std::uint32_t(Binary32::bias - Binary16::bias) << Binary32::fraction_bits;
    return std::bit_cast<float>(sign | ((magnitude << (Binary32::fraction_bits - Binary16::fraction_bits)) + rebias));
  }
  const float subnormal = float(magnitude) * 0x1p-24f;
  return sign != 0 ? -subnormal : subnormal;
}

/// Exact widening of bfloat16: its encoding is the upper half of a float's.
constexpr float bfloat16_bits_to_float(std::uint16_t b) { return std::bit_cast<float>(std::uint32_t(b) << 16); }

/// Exact float-to-double widening that also keeps float subnormals, which a
/// hardware conversion under DAZ would read as zero.
constexpr double float_bits_to_double(std::uint32_t u) {
  if ((u & Binary32::infinity) != 0) return double(std::bit_cast<float>(u));
  const double subnormal = double(u & Binary32::fraction_mask) * 0x1p-149;
  return (u & Binary32::sign_mask) != 0 ? -subnormal : subnormal;
}

}  // namespace cpu_device
