#pragma once
// The double-precision two-argument arctangent of the boundary term, written once over a value type (one
// double, or the CPU's lanes of four) so that the kernel, the native engine's scalar form and its vector form
// give the same bits: the ratio reduced to [0, 1], then about 0, tan(π/8) or 1 to within tan(π/16), and the
// Taylor series of atan to the 23rd power there (remainder below 1e-17). Within a few ulp of atan2.
#include <cuda_runtime.h>

#include <cmath>

#include "lanewise.h"

namespace korvex {

/// atan2(y, x) in [-π, π]; 0 for y = x = 0.
template <class D>
__host__ __device__ inline D precise_atan2(D y, D x) {
  constexpr double kTanSixteenth = 0.19891236737965800691;        // tan(π/16)
  constexpr double kTanThreeSixteenths = 0.66817863791929891999;  // tan(3π/16)
  constexpr double kTanEighth = 0.41421356237309504880;           // tan(π/8)
  constexpr double kPiOverEight = 0.39269908169872415481;
  const D ax = fabs(x), ay = fabs(y);
  const auto steep = ax < ay;
  const D low = select(steep, ax, ay), high = select(steep, ay, ax);
  // t = low / high in [0, 1] is placed against tan(π/16) and tan(3π/16) without dividing, then reduced about
  // its interval's centre c in one division: u = (t - c) / (1 + t c) = (low - c high) / (high + c low).
  const auto first = low < D(kTanSixteenth) * high;
  const auto second = low < D(kTanThreeSixteenths) * high;
  const D centre = select(first, D(0.0), select(second, D(kTanEighth), D(1.0)));
  const D base = select(first, D(0.0), select(second, D(kPiOverEight), D(2.0 * kPiOverEight)));
  const D divisor = high + centre * low;
  const D u = (low - centre * high) / select(divisor == D(0.0), D(1.0), divisor);
  const D u2 = u * u;
  // 1 - u²/3 + u⁴/5 - ... - u²²/23 by Horner's rule.
  D p = D(-1.0 / 23.0);
  for (int k = 10; k >= 0; --k) p = D((k % 2 == 0 ? 1.0 : -1.0) / double(2 * k + 1)) + u2 * p;
  D angle = base + u * p;
  angle = select(steep, D(4.0 * kPiOverEight) - angle, angle);
  angle = select(x < D(0.0), D(8.0 * kPiOverEight) - angle, angle);
  return select(sign_bit_set(y), D(0.0) - angle, angle);
}

}  // namespace korvex
