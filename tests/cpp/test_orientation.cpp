// The exact orientation of four float points against 128-bit integer determinants (coplanar points and points
// one unit off the plane, at many magnitudes), exact sums that cancel, and the triangle term where the float
// evaluation cannot decide: on the triangle, one ulp from its plane and near its edges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "geometry.h"
#include "orientation.h"
#include "reference/winding_reference.h"

namespace {

using korvex::exact_orientation_sign;

/// Coordinates that are integers times 2^-kFraction, as integers.
constexpr int kFraction = 8;

__int128 grid(float v) { return static_cast<__int128>(std::ldexp(double(v), kFraction)); }

int integer_orientation(Vec3 p0, Vec3 p1, Vec3 p2, Vec3 q) {
  const __int128 a[3] = {grid(p0.x) - grid(q.x), grid(p0.y) - grid(q.y), grid(p0.z) - grid(q.z)};
  const __int128 b[3] = {grid(p1.x) - grid(q.x), grid(p1.y) - grid(q.y), grid(p1.z) - grid(q.z)};
  const __int128 c[3] = {grid(p2.x) - grid(q.x), grid(p2.y) - grid(q.y), grid(p2.z) - grid(q.z)};
  const __int128 det =
      a[0] * (b[1] * c[2] - b[2] * c[1]) + a[1] * (b[2] * c[0] - b[0] * c[2]) + a[2] * (b[0] * c[1] - b[1] * c[0]);
  return det > 0 ? 1 : (det < 0 ? -1 : 0);
}

// Random points on an integer grid of spacing 2^-8 (coordinates up to 2^19, so that every float is on it),
// coplanar ones built as integer combinations, and each moved by one grid unit off the plane.
TEST(ExactOrientation, AgreesWithIntegerDeterminants) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> coordinate(-4096, 4096);
  std::uniform_int_distribution<int> weight(-3, 3);
  std::uniform_int_distribution<int> scale(-kFraction, 7);
  int coplanar = 0;
  for (int round = 0; round < 20000; ++round) {
    const float unit = std::ldexp(1.0f, scale(rng));  // every point of a round at one magnitude
    auto point = [&] { return Vec3{coordinate(rng) * unit, coordinate(rng) * unit, coordinate(rng) * unit}; };
    const Vec3 p0 = point(), p1 = point(), p2 = point();
    Vec3 q = point();
    if (round % 2 == 0) {  // q = p0 + s (p1 - p0) + t (p2 - p0), exact on this grid
      const float s = float(weight(rng)), t = float(weight(rng));
      q = p0 + (p1 - p0) * s + (p2 - p0) * t;
      if (round % 4 == 2) q.z += std::ldexp(1.0f, -kFraction) * (round % 8 == 2 ? 1.0f : -1.0f);
    }
    const int expected = integer_orientation(p0, p1, p2, q);
    coplanar += expected == 0;
    ASSERT_EQ(exact_orientation_sign(p0, p1, p2, q), expected) << "round " << round;
  }
  EXPECT_GT(coplanar, 1000);  // the coplanar half was not lost to rounding
}

// Coordinates of very different magnitudes on the plane z = x (exactly coplanar), and one float unit above or
// below it: the sign is that of a point far above or below.
TEST(ExactOrientation, DecidesMixedMagnitudesOnePlaneApart) {
  const Vec3 p0{1.0f, 0.0f, 1.0f}, p1{0.0f, 1.0f, 0.0f}, p2{3e20f, 7.0f, 3e20f};
  const int above = exact_orientation_sign(p0, p1, p2, {0.0f, 0.0f, 1e25f});
  ASSERT_NE(above, 0);
  for (const float x : {1e-30f, 0.1f, 1.0f, 3e7f, 5e19f, -2e-38f}) {
    const Vec3 on{x, 5.0f, x};
    EXPECT_EQ(exact_orientation_sign(p0, p1, p2, on), 0) << x;
    EXPECT_EQ(exact_orientation_sign(p0, p1, p2, {x, 5.0f, std::nextafter(x, 1e30f)}), above) << x;
    EXPECT_EQ(exact_orientation_sign(p0, p1, p2, {x, 5.0f, std::nextafter(x, -1e30f)}), -above) << x;
  }
}

TEST(ExactSum, KeepsWhatCancellationLeaves) {
  struct Case {
    std::vector<double> addends;
    int sign;
  };
  const Case cases[] = {{{1e300, 1.0, -1e300}, 1},
                        {{1.0, 0x1p-60, -1.0}, 1},
                        {{0x1p-400, -1e200, 1e200, -0x1p-401}, 1},
                        {{3.0, -1.0, -2.0}, 0},
                        {{0.1, 0.2, -0.30000000000000004}, -1},  // 0.1 + 0.2 exceeds 0.3 only after rounding
                        {{}, 0}};
  for (const Case& c : cases) {
    korvex::ExactSum<8> sum;
    for (const double x : c.addends) sum.add(x);
    EXPECT_EQ(sum.sign(), c.sign) << c.addends.size();
  }
}

Vec3 ulps_along_z(Vec3 q, int ulps) {
  for (int k = 0; k < std::abs(ulps); ++k) q.z = std::nextafter(q.z, ulps > 0 ? 1e30f : -1e30f);
  return q;
}

// The term at queries the float evaluation leaves to the accurate one, against the float64 reference (whose
// own tolerance serves at these distances): one and a few ulps from a unit face and a thin triangle's face,
// near a long edge, and on a vertex, an edge and the face.
TEST(TriangleTerm, DecidesTheSideOfTheFaceAtOneUlpAndNearEdges) {
  struct Case {
    std::string name;
    Triangle triangle;
    Vec3 base;  // on the triangle
  };
  const Case cases[] = {
      {"unit face", {{0, 0, 0.5f}, {1, 0, 0.5f}, {0, 1, 0.5f}}, {0.25f, 0.25f, 0.5f}},
      {"tilted", {{0.1f, 0.2f, 0.3f}, {0.9f, 0.25f, 0.7f}, {0.2f, 0.8f, 0.35f}}, {0.4f, 0.4f, 0.0f}},
      {"thin", {{0, 0, 0.5f}, {1, 0, 0.5f}, {0.5f, 3e-4f, 0.5f}}, {0.5f, 1e-4f, 0.5f}},
      {"near an edge", {{0, 0, 0.5f}, {1, 0, 0.5f}, {0.5f, 1, 0.5f}}, {0.5f, 1e-9f, 0.5f}},
  };
  for (const Case& c : cases) {
    const Triangle& t = c.triangle;
    Vec3 base = c.base;
    if (c.name == "tilted") {  // the float nearest the plane over (0.4, 0.4)
      const reference::Vec n = reference::cross(reference::sub(reference::row(&t.p1.x), reference::row(&t.p0.x)),
                                                reference::sub(reference::row(&t.p2.x), reference::row(&t.p0.x)));
      base.z = float(t.p0.z - (n[0] * (base.x - t.p0.x) + n[1] * (base.y - t.p0.y)) / n[2]);
    }
    for (const int ulps : {-17, -2, -1, 1, 2, 17}) {
      const Vec3 q = ulps_along_z(base, ulps);
      const double expected = reference::triangle_winding({t.p0.x, t.p0.y, t.p0.z}, {t.p1.x, t.p1.y, t.p1.z},
                                                          {t.p2.x, t.p2.y, t.p2.z}, {q.x, q.y, q.z});
      EXPECT_NEAR(t.contributionToQuery(q, 1.0f), expected, 1e-6) << c.name << " at " << ulps << " ulps";
    }
  }
  const Triangle t{{0, 0, 0}, {1, 0, 0}, {0.5f, 1, 0}};
  for (const Vec3 on : {Vec3{0, 0, 0}, Vec3{0.5f, 0, 0}, Vec3{0.5f, 0.25f, 0}, Vec3{0.25f, 0.5f, 0}}) {
    EXPECT_EQ(t.contributionToQuery(on, 1.0f), 0.0f) << on.x << " " << on.y;
  }
  // Beside the triangle in its plane the solid angle is exactly 0 too, and just below or above the face it is
  // the limit 0.5 or -0.5.
  EXPECT_EQ(t.contributionToQuery({2.0f, 0.5f, 0.0f}, 1.0f), 0.0f);
  EXPECT_NEAR(t.contributionToQuery({0.5f, 0.25f, -1e-30f}, 1.0f), 0.5f, 1e-7);
  EXPECT_NEAR(t.contributionToQuery({0.5f, 0.25f, 1e-30f}, 1.0f), -0.5f, 1e-7);
}

}  // namespace
