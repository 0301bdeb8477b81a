// The eight-lane instantiations of shared functions against their float ones where the engine's
// differential tests do not reach every input: atan2 over C's special values (signed zeros, infinities, NaN,
// subnormals, equal magnitudes) and random arguments of every magnitude, the butterfly over terms that
// cancel, overflow or are NaN, and the triangle term where some lanes take the accurate evaluation and others
// the float one. Every lane must have the float instantiation's bits.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "cpu_engine/cpu_features.h"
#include "cpu_engine/lanes8.h"
#include "geometry.h"
#include "kernels/traversal_rules.h"

#if defined(__x86_64__)
namespace {

using korvex::cpu_engine::lanes8::Floats8;
using korvex::cpu_engine::lanes8::Vec3x8;

KORVEX_LANES8_ENTRY void atan2_lanes(const float* y, const float* x, float* out) {
  korvex::atan2f(Floats8::load(y), Floats8::load(x)).store(out);
}

KORVEX_LANES8_ENTRY float butterfly_lanes(float const (&terms)[32]) {
  Floats8 lanes[4];
  for (unsigned g = 0; g < 4; ++g) lanes[g] = Floats8::load(terms + 8 * g);
  return korvex::traversal_rules::butterfly_sum(lanes);
}

KORVEX_LANES8_ENTRY void triangle_term_lanes(Triangle const& t, const float* x, const float* y, const float* z,
                                             float* out) {
  const Vec3x8 q{Floats8::load(x), Floats8::load(y), Floats8::load(z)};
  korvex::solid_angle_term(Vec3x8::broadcast(t.p0), Vec3x8::broadcast(t.p1), Vec3x8::broadcast(t.p2), q).store(out);
}

// Queries on a vertex, an edge and the face, one ulp off the face, near an edge, far, and NaN, shuffled so
// that every group of eight mixes the two evaluations, for a unit, a thin, a large and a zero-area triangle.
TEST(Lanes8, TriangleTermHasTheScalarBitsOnAndNearTheTriangle) {
  if (!korvex::cpu_engine::processor_runs_avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
  const Triangle triangles[] = {{{0, 0, 0.5f}, {1, 0, 0.5f}, {0, 1, 0.5f}},
                                {{0.1f, 0.2f, 0.3f}, {1.1f, 0.2003f, 0.3001f}, {0.6f, 0.2001f, 0.3003f}},
                                {{3e5f, 1e5f, 0}, {1e5f, 2e5f, 5e4f}, {1e5f, 1e5f, 1e5f}},
                                {{0, 0, 0}, {1, 0, 0}, {3, 0, 0}}};
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> weight(0.0f, 1.0f);
  std::uniform_int_distribution<int> kind(0, 6);
  for (const Triangle& t : triangles) {
    std::vector<float> x, y, z;
    for (int i = 0; i < 800; ++i) {
      const float s = weight(rng), r = weight(rng) * (1.0f - s);
      Vec3 q = (t.p0 + (t.p1 - t.p0) * s) + (t.p2 - t.p0) * r;  // on or within rounding of the face
      switch (kind(rng)) {
        case 0:
          q = i % 3 == 0 ? t.p0 : (i % 3 == 1 ? t.p1 : t.p2);
          break;
        case 1:
          q = (t.p0 + t.p1) * 0.5f;
          break;
        case 2:
          q.z = std::nextafter(q.z, i % 2 == 0 ? 1e30f : -1e30f);
          break;
        case 3:  // near an edge
          q = t.p0 + (t.p1 - t.p0) * s + Vec3{0, 0, 1e-6f * (weight(rng) - 0.5f)};
          break;
        case 4:
          q = q + Vec3{3, -2, 5} * (weight(rng) * 1e3f);
          break;
        case 5:
          if (i % 16 == 0) q.y = std::numeric_limits<float>::quiet_NaN();
          break;
        default:
          break;
      }
      x.push_back(q.x), y.push_back(q.y), z.push_back(q.z);
    }
    std::vector<float> lanes(x.size());
    for (std::size_t i = 0; i < x.size(); i += 8) triangle_term_lanes(t, &x[i], &y[i], &z[i], &lanes[i]);
    for (std::size_t i = 0; i < x.size(); ++i) {
      const float scalar = t.contributionToQuery({x[i], y[i], z[i]}, 1.0f);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(lanes[i]), std::bit_cast<std::uint32_t>(scalar))
          << t.p0.x << ": " << x[i] << " " << y[i] << " " << z[i];
    }
  }
}

TEST(Lanes8, Atan2HasTheScalarBitsOnSpecialAndRandomArguments) {
  if (!korvex::cpu_engine::processor_runs_avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float sub = std::numeric_limits<float>::denorm_min();
  const std::vector<float> special = {0.0f, -0.0f, inf, -inf, nan, sub, -sub, 1.0f, -1.0f, 0x1p-126f, 3e38f, -2.5f};
  std::vector<float> y, x;
  for (float a : special) {
    for (float b : special) y.push_back(a), x.push_back(b);
  }
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-140, 127);
  for (int i = 0; i < 4000; ++i) {
    y.push_back(std::ldexp(mantissa(rng), exponent(rng)));
    x.push_back(i % 5 == 0 ? y.back() * (i % 2 == 0 ? 1.0f : -1.0f) : std::ldexp(mantissa(rng), exponent(rng)));
  }
  while (y.size() % 8 != 0) y.push_back(1.0f), x.push_back(1.0f);
  std::vector<float> lanes(y.size());
  for (std::size_t i = 0; i < y.size(); i += 8) atan2_lanes(&y[i], &x[i], &lanes[i]);
  for (std::size_t i = 0; i < y.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(lanes[i]), std::bit_cast<std::uint32_t>(korvex::atan2f(y[i], x[i])))
        << std::hexfloat << "atan2(" << y[i] << ", " << x[i] << ")";
  }
}

TEST(Lanes8, ButterflyHasTheScalarBits) {
  if (!korvex::cpu_engine::processor_runs_avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-30, 30);
  std::uniform_int_distribution<int> lane(0, 31);
  for (int round = 0; round < 2000; ++round) {
    float terms[32];
    for (float& t : terms) t = std::ldexp(value(rng), exponent(rng));
    if (round % 4 == 1) terms[lane(rng)] = 3e38f, terms[lane(rng)] = 3e38f;  // overflow in some pairs
    if (round % 4 == 2) terms[lane(rng)] = std::numeric_limits<float>::quiet_NaN();
    if (round % 4 == 3) terms[lane(rng)] = 1e30f, terms[lane(rng)] = -1e30f;  // cancellation
    float copy[32];
    for (int l = 0; l < 32; ++l) copy[l] = terms[l];
    const float lanes = butterfly_lanes(terms);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(lanes),
              std::bit_cast<std::uint32_t>(korvex::traversal_rules::butterfly_sum(copy)))
        << "round " << round;
  }
}

}  // namespace
#endif
