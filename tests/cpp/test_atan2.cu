// The project's atan2f against a float64 reference: within 2 ulp over a dense sweep of ratios and over random
// pairs of any magnitude, C's special values exactly, and subnormal inputs both as the host computes them and
// as device code does (subnormals flushed to zero).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "atan2.h"
#include "launch.h"
#include "reference/device_copy.h"

namespace {

using reference::DeviceCopy;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kMinNormal = std::numeric_limits<float>::min();
constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kThreeQuarterPi = 2.3561945f;  // the float nearest 3π/4
constexpr double kMaxUlp = 2.0;

__global__ void atan2_kernel(const float* y, const float* x, unsigned count, float* result) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < count) result[i] = korvex::atan2f(y[i], x[i]);
}

struct Arguments {
  std::vector<float> y, x;
  void add(float y_value, float x_value) {
    y.push_back(y_value);
    x.push_back(x_value);
  }
};

std::vector<float> on_host(Arguments const& a) {
  std::vector<float> result(a.y.size());
  for (std::size_t i = 0; i < result.size(); ++i) result[i] = korvex::atan2f(a.y[i], a.x[i]);
  return result;
}

std::vector<float> on_device(Arguments const& a) {
  constexpr unsigned block = 256;
  const unsigned count = static_cast<unsigned>(a.y.size());
  DeviceCopy<float> y(a.y), x(a.x), result(a.y.size(), 0xFF);
  korvex::launch_kernel(atan2_kernel, dim3((count + block - 1) / block), dim3(block), 0, 0, y.get(), x.get(), count,
                        result.get());
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  return result.download();
}

/// How device code sees an argument: subnormals flushed to a zero of the same sign.
float flushed(float v) { return std::fabs(v) < kMinNormal ? std::copysign(0.0f, v) : v; }

/// Error of `result` in units of the last place of the float nearest `reference`. With `flush`, a reference
/// below the normal range is met by any result of the same sign and no larger than the smallest normal.
double ulp_error(float result, double reference, bool flush) {
  const float nearest = static_cast<float>(reference);
  if (flush && std::fabs(nearest) < kMinNormal) {
    const bool met = std::signbit(result) == std::signbit(reference) && std::fabs(result) <= kMinNormal;
    return met ? 0.0 : std::numeric_limits<double>::infinity();
  }
  const double ulp = std::fabs(nearest) < kMinNormal
                         ? 0x1p-149
                         : std::ldexp(1.0, std::ilogb(nearest) - std::numeric_limits<float>::digits + 1);
  return std::fabs(double(result) - reference) / ulp;
}

/// Every result within 2 ulp of atan2 in float64 of the (flushed, for device code) arguments; at most a few
/// failures reported.
void expect_accurate(Arguments const& a, std::vector<float> const& results, bool flush) {
  double worst = 0.0;
  int reported = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const float y = flush ? flushed(a.y[i]) : a.y[i];
    const float x = flush ? flushed(a.x[i]) : a.x[i];
    const double error = ulp_error(results[i], std::atan2(double(y), double(x)), flush);
    worst = std::max(worst, error);
    if (!(error <= kMaxUlp) && reported++ < 5) {
      ADD_FAILURE() << std::hexfloat << "atan2(" << a.y[i] << ", " << a.x[i] << ") = " << results[i] << ", "
                    << std::defaultfloat << error << " ulp";
    }
  }
  std::printf("  worst error %.3f ulp over %zu arguments (%s)\n", worst, results.size(), flush ? "flushed" : "host");
}

TEST(Atan2, WithinTwoUlpOverADenseSweepOfRatios) {
  // y runs over every 257th float from 0 to infinity with x = ±1, the quadrant cycling with the index: both
  // reductions (|y| below and above |x|) at every ratio and exponent, subnormal results included.
  Arguments a;
  for (std::uint32_t bits = 0, i = 0; bits < 0x7F800000u; bits += 257, ++i) {
    const float t = std::bit_cast<float>(bits);
    a.add((i & 1) ? -t : t, (i & 2) ? -1.0f : 1.0f);
  }
  expect_accurate(a, on_host(a), false);
  expect_accurate(a, on_device(a), true);
}

TEST(Atan2, WithinTwoUlpForRandomPairsOfAnyMagnitude) {
  // Significands and exponents drawn independently, over the whole range including subnormals: the quotient
  // rounds, underflows or is exact.
  std::mt19937 random(13);
  std::uniform_int_distribution<std::uint32_t> any_bits(0, 0xFFFFFFFFu);
  std::uniform_int_distribution<int> exponent(-149, 127);
  std::uniform_int_distribution<int> near_exponent(-30, 30);
  const auto draw = [&](int e) {
    const float significand = 1.0f + float(any_bits(random) >> 9) * 0x1p-23f;
    return std::copysign(std::ldexp(significand, e), (any_bits(random) & 1) ? -1.0f : 1.0f);
  };
  Arguments a;
  for (int i = 0; i < (1 << 20); ++i) {
    const int ey = exponent(random);
    const int ex = i % 2 ? exponent(random) : ey + near_exponent(random);  // any pair, and similar sizes
    const float y = draw(ey);
    a.add(y, draw(ex));
  }
  expect_accurate(a, on_host(a), false);
  expect_accurate(a, on_device(a), true);
}

TEST(Atan2, SpecialValuesAreExact) {
  const float max = std::numeric_limits<float>::max();
  struct Case {
    float y, x, expected;
  };
  const Case cases[] = {
      // Signed zeros: the sign of y, and π from a negative x or -0.
      {0.0f, 0.0f, 0.0f},
      {-0.0f, 0.0f, -0.0f},
      {0.0f, -0.0f, kPi},
      {-0.0f, -0.0f, -kPi},
      {0.0f, 2.0f, 0.0f},
      {-0.0f, 2.0f, -0.0f},
      {0.0f, -2.0f, kPi},
      {-0.0f, -2.0f, -kPi},
      {3.0f, 0.0f, kPi / 2},
      {3.0f, -0.0f, kPi / 2},
      {-3.0f, 0.0f, -kPi / 2},
      {-3.0f, -0.0f, -kPi / 2},
      // Infinities.
      {kInf, kInf, kPi / 4},
      {kInf, -kInf, kThreeQuarterPi},
      {-kInf, kInf, -kPi / 4},
      {-kInf, -kInf, -kThreeQuarterPi},
      {kInf, 5.0f, kPi / 2},
      {kInf, -5.0f, kPi / 2},
      {-kInf, 0.0f, -kPi / 2},
      {kInf, -0.0f, kPi / 2},
      {5.0f, kInf, 0.0f},
      {-5.0f, kInf, -0.0f},
      {5.0f, -kInf, kPi},
      {-5.0f, -kInf, -kPi},
      {0.0f, kInf, 0.0f},
      {-0.0f, -kInf, -kPi},
      // The diagonals, at any magnitude.
      {1.0f, 1.0f, kPi / 4},
      {-2.0f, -2.0f, -kThreeQuarterPi},
      {max, max, kPi / 4},
      {kMinNormal, -kMinNormal, kThreeQuarterPi},
      {max, -max, kThreeQuarterPi},
      // The largest and smallest quotients.
      {max, kMinNormal, kPi / 2},
      {kMinNormal, max, 0.0f},
      {-kMinNormal, -max, -kPi},
  };
  Arguments a;
  for (const Case& c : cases) a.add(c.y, c.x);
  const std::vector<float> host = on_host(a), device = on_device(a);
  for (std::size_t i = 0; i < a.y.size(); ++i) {
    const std::uint32_t expected = std::bit_cast<std::uint32_t>(cases[i].expected);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(host[i]), expected) << "atan2(" << a.y[i] << ", " << a.x[i] << ")";
    EXPECT_EQ(std::bit_cast<std::uint32_t>(device[i]), expected) << "device atan2(" << a.y[i] << ", " << a.x[i] << ")";
  }
}

TEST(Atan2, NotANumberInGivesNotANumberOut) {
  Arguments a;
  for (const float other : {0.0f, -0.0f, 1.0f, -1.0f, kInf, -kInf, kNaN}) {
    a.add(kNaN, other);
    a.add(other, kNaN);
    a.add(-kNaN, other);
  }
  for (const auto& results : {on_host(a), on_device(a)}) {
    for (std::size_t i = 0; i < results.size(); ++i) {
      EXPECT_TRUE(std::isnan(results[i])) << "atan2(" << a.y[i] << ", " << a.x[i] << ") = " << results[i];
    }
  }
}

TEST(Atan2, SubnormalArgumentsOnTheHostAndFlushedInDeviceCode) {
  // The host keeps subnormals (within 2 ulp of the reference); device code reads them as zeros of their sign
  // and flushes subnormal results, which gives exactly these values.
  const float tiny = 0x1p-149f;  // the smallest subnormal
  const float sub = 0x1.8p-130f;
  struct Case {
    float y, x, flushed;
  };
  const Case cases[] = {
      {tiny, 1.0f, 0.0f},  // a subnormal result
      {-sub, 4.0f, -0.0f},
      {sub, sub, 0.0f},  // atan2(+0, +0)
      {sub, -sub, kPi},  // atan2(+0, -0)
      {-sub, -tiny, -kPi},
      {1.0f, sub, kPi / 2},
      {-2.0f, -sub, -kPi / 2},
      {-sub, -3.0f, -kPi},
      {0x1p-100f, 0x1p40f, 0.0f},  // normal arguments whose quotient is subnormal
      {-0x1p-100f, -0x1p40f, -kPi},
  };
  Arguments a;
  for (const Case& c : cases) a.add(c.y, c.x);
  expect_accurate(a, on_host(a), false);
  const std::vector<float> device = on_device(a);
  for (std::size_t i = 0; i < a.y.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(device[i]), std::bit_cast<std::uint32_t>(cases[i].flushed))
        << std::hexfloat << "device atan2(" << a.y[i] << ", " << a.x[i] << ") = " << device[i];
  }
}

}  // namespace
