#pragma once
// Rounding of a double to binary16 and bfloat16 (round to nearest even, overflow to infinity, subnormals
// kept), by exact scaling, independent of any 16-bit type implementation.
#include <algorithm>
#include <cmath>
#include <limits>

namespace reference {

/// x rounded to a binary format with `precision` significand bits (the leading one included) and exponents
/// min_exponent to max_exponent for its normal numbers.
inline double round_to_format(double x, int precision, int min_exponent, int max_exponent) {
  if (!std::isfinite(x) || x == 0.0) return x;
  int exponent;
  std::frexp(x, &exponent);                               // |x| in [2^(exponent-1), 2^exponent)
  const int lead = std::max(exponent - 1, min_exponent);  // below min_exponent: the fixed subnormal quantum
  const double quantum = std::ldexp(1.0, lead - (precision - 1));
  const double rounded = std::nearbyint(x / quantum) * quantum;  // exact scaling; ties to even
  const double max_finite = std::ldexp(2.0 - std::ldexp(1.0, 1 - precision), max_exponent);
  if (std::abs(rounded) > max_finite) return std::copysign(std::numeric_limits<double>::infinity(), x);
  return rounded;
}

inline double round_binary16(double x) { return round_to_format(x, 11, -14, 15); }
inline double round_bfloat16(double x) { return round_to_format(x, 8, -126, 127); }

}  // namespace reference
