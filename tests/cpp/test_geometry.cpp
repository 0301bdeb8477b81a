// Vectors, boxes and primitives on the host: evaluation orders and roundings at the bit level, the exact
// contributions of triangles and points in every branch, and the per-primitive Taylor terms.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "aabb.h"
#include "geometry.h"
#include "reference/winding_reference.h"
#include "vec3.h"

namespace {

// Comparing bit patterns is stricter than comparing floats: +0 and -0 differ here, and a NaN
// equals itself if its bits match.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
float half_value(__half h) { return __half2float(h); }
Vec3 widen(Vec3_f16 const& v) { return Vec3::from_f16(v); }
reference::Vec to_double(Vec3 const& v) { return {v.x, v.y, v.z}; }

constexpr float kInf = std::numeric_limits<float>::infinity();

// Bitwise on each component, so an expected 0 must come out as +0. A result of -0 fails here
// although EXPECT_EQ on the floats would accept it.
void expect_vec_eq(Vec3 const& actual, Vec3 const& expected) {
  EXPECT_EQ(bits(actual.x), bits(expected.x));
  EXPECT_EQ(bits(actual.y), bits(expected.y));
  EXPECT_EQ(bits(actual.z), bits(expected.z));
}

// Rounds the corners to binary16 and keeps the centre in float. The radius is left at 0 rather
// than derived, so the radius_sq results below can only come from the corners.
AABB box(Vec3 lo, Vec3 hi, Vec3 center) {
  return {Vec3_f16::from_float(lo), Vec3_f16::from_float(hi), center, __float2half_rn(0.0f)};
}

TEST(Vec3, DivisionMultipliesByTheFloatNearestOneThird) {
  // The float nearest 1/3 is slightly too large (0.33333334), so 5 times it is 1.66666672, which
  // lies past the midpoint between the two neighbouring floats and rounds up. A true division
  // would give the lower one.
  const Vec3 v = Vec3{5.0f, 5.0f, 5.0f} / 3.0f;
  EXPECT_EQ(bits(v.x), 0x3FD55556u);  // one unit above the correctly rounded 5/3 (0x3FD55555)
  expect_vec_eq(v, {v.x, v.x, v.x});
}

TEST(Vec3, ProductsFollowTheFixedOrder) {
  expect_vec_eq(Vec3::cross({1, 0, 0}, {0, 1, 0}), {0, 0, 1});
  // The left operand selects the row: m[3·i + j] = a_i · b_j, so m[3] = 2·4 = 8. Swapping the
  // operands would transpose the matrix.
  const Mat3x3 outer = Vec3{1, 2, 3}.outer_product({4, 5, 6});
  const float expected[9] = {4, 5, 6, 8, 10, 12, 12, 15, 18};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(outer.m[k], expected[k]) << k;

  // dot = fma(z, b.z, fma(x, b.x, y·b.y)); the plain sum of rounded products, or another order of the two
  // fmas, gives 0x40400E7A here.
  const Vec3 a{std::bit_cast<float>(0x3F80044Cu), std::bit_cast<float>(0x3F800204u), std::bit_cast<float>(0x3F800829u)};
  EXPECT_EQ(bits(a.dot(a)), 0x40400E79u);
  EXPECT_EQ(bits(a.dot(a)), bits(a.length2()));
  // Only the six products on and above the diagonal are kept, for example yz = 2·3 = 6.
  const SymMat3x3 s = Vec3{1, 2, 3}.symmetric_outer_product();
  EXPECT_EQ(s.xx, 1);
  EXPECT_EQ(s.xy, 2);
  EXPECT_EQ(s.xz, 3);
  EXPECT_EQ(s.yy, 4);
  EXPECT_EQ(s.yz, 6);
  EXPECT_EQ(s.zz, 9);
}

TEST(Vec3, BoxOfAPointRoundsTheCornersToNearestBinary16) {
  // Just above 1 the binary16 spacing is 2^-10, about 0.00098, so 1.0001 rounds to 1 in both
  // corners and the box collapses to a point beside the original one.
  const AABB near_one = Vec3{1.0001f, 0.0f, 0.0f}.get_aabb();
  EXPECT_EQ(half_value(near_one.bounds_min.x), 1.0f);
  EXPECT_EQ(half_value(near_one.bounds_max.x), 1.0f);
  EXPECT_EQ(near_one.center_of_mass.x, 1.0001f);  // outside its own stored box
  EXPECT_EQ(half_value(near_one.radius), 0.0f);

  // Values from 65520 upwards round to infinity in binary16, so both corners overflow while the
  // float centre keeps the finite position.
  const AABB huge = Vec3{70000.0f, 0.0f, 0.0f}.get_aabb();
  EXPECT_EQ(half_value(huge.bounds_min.x), kInf);
  EXPECT_EQ(half_value(huge.bounds_max.x), kInf);
  EXPECT_EQ(huge.center_of_mass.x, 70000.0f);
}

TEST(Vec3F16, ArithmeticRoundsToBinary16AfterEveryOperation) {
  EXPECT_EQ(half_value(Vec3_f16::from_float({256.0f, 0.0f, 0.0f}).length2()), kInf);  // 65536 > 65504
  // 255.875² is 65472.015625. The binary16 spacing there is 32, and 65472 = 2046·32 is the nearest
  // value, one step below the largest finite one, 65504.
  EXPECT_EQ(half_value(Vec3_f16::from_float({255.875f, 0.0f, 0.0f}).length2()), 65472.0f);
  // 1000 - 0.0999755859375 = 999.90002 in float, but 1000 in binary16 (spacing 0.5 there).
  const Vec3_f16 difference = Vec3_f16::from_float({1000.0f, 3.0f, -2.0f}) - Vec3_f16::from_float({0.1f, 1.0f, 2.0f});
  expect_vec_eq(widen(difference), {1000.0f, 2.0f, -4.0f});
  // ((x·x + y·y) + z·z): 0.1 in binary16 is 0.0999755859375; each square and sum rounds.
  const __half l2 = Vec3_f16::from_float({0.1f, 0.1f, 0.1f}).length2();
  // Each square rounds to 1310·2^-17. The three add up to 3930·2^-17 = 1965·2^-16, which is the
  // value encoded by 0x27AD.
  EXPECT_EQ(__half_as_ushort(l2), 0x27ADu);  // 0.0299835205078125
}

TEST(AABB, MergesTakeTheCornerUnionAndBlendTheCentres) {
  const AABB a = box({0, 1, 2}, {1, 2, 3}, {0.5f, 1.5f, 2.5f});
  const AABB b = box({-1, 0, 5}, {0, 4, 6}, {-0.5f, 2.0f, 5.5f});
  // The empty box has to be neutral for the corner union on either side, even with both weights 0.
  // Only the corners are compared here, not the centres.
  for (const AABB& merged : {AABB::merge(AABB::empty(), b, 1, 1), AABB::merge_weighted(AABB::empty(), b, 1, 1),
                             AABB::merge(b, AABB::empty(), 1, 1), AABB::merge_weighted(b, AABB::empty(), 0, 0)}) {
    expect_vec_eq(widen(merged.bounds_min), widen(b.bounds_min));
    expect_vec_eq(widen(merged.bounds_max), widen(b.bounds_max));
  }
  const AABB both = AABB::merge(a, b, 1, 1);
  expect_vec_eq(widen(both.bounds_min), {-1, 0, 2});
  expect_vec_eq(widen(both.bounds_max), {1, 4, 6});
  // With equal weights the centre is the midpoint: (0.5 - 0.5)/2 = 0, (1.5 + 2)/2 = 1.75 and (2.5
  // + 5.5)/2 = 4.
  expect_vec_eq(both.center_of_mass, {0.0f, 1.75f, 4.0f});

  // The centre is (wa·ca + wb·cb)/(wa + wb); in x that is (3·0.5 - 1·0.5)/4 = 0.25.
  expect_vec_eq(AABB::merge_weighted(a, b, 3.0f, 1.0f).center_of_mass, {0.25f, 1.625f, 3.25f});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // These weights sum to 0, NaN and -1. Dividing by such a sum would give NaN or a centre outside
  // both boxes, such as x = 1.5 for (-2, 1), so the expected result is the plain midpoint.
  for (const auto& [wa, wb] : {std::pair{0.0f, 0.0f}, {nan, 1.0f}, {-2.0f, 1.0f}}) {
    expect_vec_eq(AABB::merge_weighted(a, b, wa, wb).center_of_mass, {0.0f, 1.75f, 4.0f});
  }
}

TEST(AABB, RadiusSqIsHalfTheDiagonalSquaredInBinary16) {
  // The diagonal is (2, 2, 1) with squared length 9, and half of it squared is 9/4 = 2.25. The
  // stored radius of 0 plays no part.
  EXPECT_EQ(box({0, 0, 0}, {2, 2, 1}, {}).radius_sq(), 2.25f);
  // The squared length rounds to 65472 in binary16 before the division by 4, which gives 16368.
  EXPECT_EQ(box({0, 0, 0}, {255.875f, 0, 0}, {}).radius_sq(), 16368.0f);
  EXPECT_EQ(box({0, 0, 0}, {256, 0, 0}, {}).radius_sq(), kInf);    // 256² overflows binary16
  EXPECT_EQ(box({0, 0, 0}, {200, 200, 0}, {}).radius_sq(), kInf);  // the sum overflows
  EXPECT_EQ(AABB::empty().radius_sq(), kInf);
  expect_vec_eq(widen(box({0.1f, 1, 2}, {1000, 3, 3}, {}).diagonal()), {1000.0f, 2.0f, 1.0f});
}

TEST(Triangle, GeometryOfOnePrimitive) {
  const Triangle t{{1, 1, 1}, {3, 1, 2}, {1, 3, 2}};  // vertex sum (5, 5, 5)
  EXPECT_EQ(bits(t.centroid().x), 0x3FD55556u);
  // The edges from the first vertex are (2, 0, 1) and (0, 2, 1) with cross product (-2, -2, 4).
  // The scaled normal is half of that, so its length is the triangle's area, and get_weight
  // returns that same area, √6.
  expect_vec_eq(t.get_scaled_normal(), {-1.0f, -1.0f, 2.0f});
  EXPECT_EQ(t.get_weight(), std::sqrt(6.0f));
  // Both other vertices are √(2² + 1²) = √5 away from the first one.
  EXPECT_EQ(t.max_distance_to({1, 1, 1}), std::sqrt(5.0f));

  const AABB b = t.get_aabb();
  expect_vec_eq(widen(b.bounds_min), {1, 1, 1});
  expect_vec_eq(widen(b.bounds_max), {3, 3, 2});
  expect_vec_eq(b.center_of_mass, t.centroid());
  // The radius is the distance from the centroid to the farthest vertex, rounded to the nearest
  // binary16. It may therefore be slightly smaller than the float distance.
  EXPECT_EQ(__half_as_ushort(b.radius), __half_as_ushort(__float2half_rn(t.max_distance_to(t.centroid()))));

  const AABB rounded = Triangle{{1.0001f, 0, 0}, {2, 0, 0}, {2, 1, 0}}.get_aabb();
  EXPECT_EQ(half_value(rounded.bounds_min.x), 1.0f);  // to nearest, not outward
}

// A query exactly on the triangle (vertex, edge, face) and a zero-area triangle contribute exactly 0, the mean
// of the one-sided limits -0.5 and +0.5; just off the face the limits are reached. The points on the triangle are
// affine combinations with weights 1/2 and 1/4 that are exact in float for these coordinates.
TEST(Triangle, QueriesOnTheTriangleAndZeroAreaTrianglesContributeNothing) {
  const std::vector<Triangle> triangles = {
      {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
      {{0, 0, 0}, {0, 1, 0}, {-1, 0, 0.5f}},
      {{0.125f, 0.25f, 0.375f}, {0.875f, -0.5f, 1.125f}, {-0.375f, 0.625f, -0.75f}},
      {{2, 0, 0}, {0, 0, 0}, {0, 3, -1}},
      {{2e-6f, 0, 0}, {0, 0, 0}, {0, 3e-6f, -1e-6f}},
      {{3e5f, 1e5f, 0}, {1e5f, 2e5f, 5e4f}, {1e5f, 1e5f, 1e5f}}};
  for (const Triangle& t : triangles) {
    const Vec3 on[] = {t.p0,
                       t.p1,
                       t.p2,
                       (t.p0 + t.p1) * 0.5f,
                       (t.p1 + t.p2) * 0.5f,
                       (t.p0 + t.p2) * 0.5f,
                       (t.p0 * 0.25f + t.p1 * 0.5f) + t.p2 * 0.25f,
                       (t.p0 * 0.5f + t.p1 * 0.25f) + t.p2 * 0.25f};
    for (const Vec3& q : on) {
      EXPECT_EQ(t.contributionToQuery(q, 1.0f), 0.0f) << t.p0.x << ": " << q.x << " " << q.y << " " << q.z;
    }
  }
  const Triangle zero_area[] = {
      {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, {{0, 0, 0}, {1, 0, 0}, {3, 0, 0}}, {{0, 0, 0}, {0, 2, 0}, {0, 2, 0}}};
  for (const Triangle& t : zero_area) {
    for (const Vec3 q : {Vec3{1, 1, 1}, Vec3{0.5f, 0, 0}, Vec3{0, 1, 0}, Vec3{0.3f, -2, 5}, Vec3{1e3f, 1, 2}}) {
      EXPECT_EQ(t.contributionToQuery(q, 1.0f), 0.0f) << q.x << " " << q.y << " " << q.z;
    }
  }
}

TEST(Triangle, ContributionSignFollowsTheFrontSide) {
  // The front follows the right-hand rule: (1, 0, 0) × (0, 1, 0) = (0, 0, 1).
  const Triangle t{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};  // front faces +z
  // In the plane, outside: det is a zero and denom > 0, so the contribution is a zero.
  EXPECT_EQ(t.contributionToQuery({2.0f, 2.0f, 0.0f}, 1.0f), 0.0f);
  EXPECT_GT(t.contributionToQuery({0.2f, 0.2f, -1.0f}, 1.0f), 0.0f);  // behind the front
  EXPECT_LT(t.contributionToQuery({0.2f, 0.2f, 1.0f}, 1.0f), 0.0f);
  // Very close to the face the triangle fills nearly half the sphere of directions, 2π of 4π,
  // hence 0.5. The tolerance covers the part still missing at a distance of 1e-4.
  EXPECT_NEAR(t.contributionToQuery({0.2f, 0.2f, -1e-4f}, 1.0f), 0.5f, 1e-3);
  EXPECT_NEAR(t.contributionToQuery({0.2f, 0.2f, 1e-4f}, 1.0f), -0.5f, 1e-3);
  // The NaN has to come through; it must not end up in the case that returns 0 for queries on the
  // triangle.
  EXPECT_TRUE(std::isnan(t.contributionToQuery({std::nanf(""), 0.0f, 1.0f}, 1.0f)));

  for (const Vec3 q : {Vec3{0.2f, 0.2f, -1.0f}, Vec3{3, -2, 0.5f}, Vec3{0.3f, 0.1f, 0.01f}, Vec3{-5, 4, -7}}) {
    const double expected =
        reference::triangle_winding(to_double(t.p0), to_double(t.p1), to_double(t.p2), to_double(q));
    EXPECT_NEAR(t.contributionToQuery(q, 1.0f), expected, 1e-7) << q.x << " " << q.y << " " << q.z;
  }
}

TEST(SoAView, LoadGathersComponentsAndReturnsTheSentinelPastTheEnd) {
  // Two triangles, component k of primitive i at k·2 + i.
  std::vector<float> soa(18);
  // Triangle 0 receives 0 to 8 and triangle 1 receives 10 to 18, so a loaded value tells both its
  // triangle and its component.
  for (int k = 0; k < 9; ++k) {
    soa[2 * k] = static_cast<float>(k);
    soa[2 * k + 1] = static_cast<float>(10 + k);
  }
  const SoAView<Triangle> triangles{soa.data(), 2};
  const Triangle second = Triangle::load(triangles, 1, 2);
  expect_vec_eq(second.p0, {10, 11, 12});
  expect_vec_eq(second.p2, {16, 17, 18});
  // The stride is the primitive count, now 3, so component k of point i sits at 3·k + i. Point 2
  // has its position at 2, 5, 8 and its normal at 11, 14, 17.
  const SoAView<PointNormal> points{soa.data(), 3};  // the same buffer as three points
  const PointNormal third = PointNormal::load(points, 2, 3);
  expect_vec_eq(third.position, {soa[2], soa[5], soa[8]});
  expect_vec_eq(third.normal, {soa[11], soa[14], soa[17]});

  // Past the end nothing is read: a null buffer is fine.
  const Triangle sentinel = Triangle::load({nullptr, 0}, 5, 5);
  for (const Vec3& v : {sentinel.p0, sentinel.p1, sentinel.p2}) expect_vec_eq(v, {1e38f, 1e38f, 1e38f});
  // Pins the sentinel to the exact float nearest 1e38, not merely to some huge value.
  EXPECT_EQ(bits(sentinel.p1.y), 0x7E967699u);
  const PointNormal point_sentinel = PointNormal::load({nullptr, 0}, 0, 0);
  expect_vec_eq(point_sentinel.position, {1e38f, 1e38f, 1e38f});
  // With a zero normal the factor d · n vanishes for a finite query.
  expect_vec_eq(point_sentinel.normal, {0, 0, 0});
}

// The expected value of the point kernel for radial factor f: f · ((d · n) · 1/(4π)).
float dipole(float f, PointNormal const& p, Vec3 const& q) {
  // The grouping of the products matters because the result is compared bit for bit. Multiplying f
  // into the dot product first could change the last bit.
  return f * ((p.position - q).dot(p.normal) * 0.07957747f);
}

TEST(PointNormal, ContributionTakesEachBranchOfTheRadialFactor) {
  const PointNormal p{{1, 2, 3}, {0.5f, -1, 2}};
  struct Case {
    const char* name;
    Vec3 offset;  // q = position - offset; every offset here survives the two subtractions exactly
    // The kernel chooses its branch by x = distance · inv_epsilon; an infinite value stands for
    // epsilon 0.
    float inv_epsilon;
    // The factor that multiplies the dipole term: 1/r³ in the plain branch, S(x)/r³ in the
    // smoothed one.
    float expected_radial;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // For small x, S(x) is close to 4/(3√π)·x³, so S(x)/r³ tends to 0.7522528·inv_epsilon³ and the
  // distance cancels out. The cube is grouped this way because the comparison is bitwise.
  const float small_x_limit = (250.0f * (250.0f * 250.0f)) * 0.75225276f;
  // Offset 0.5 with inverse epsilon 4 gives x = 2 and 1/0.5³ = 8. Offset (3, 4, 12) has length 13,
  // hence 1/(169·13). Offsets 2^-13 and 2^-12 with 250 give x of about 0.031 and 0.061, both below
  // 0.1, and so the same limit. A NaN x fails a "less than" test and falls through to 1/0.25³ =
  // 64.
  const Case cases[] = {
      {"x = 2 exactly takes the plain branch", {0.5f, 0, 0}, 4.0f, 8.0f},
      {"far away", {3, 4, 12}, 250.0f, 1.0f / (169.0f * 13.0f)},
      {"epsilon 0: plain dipole even close by", {0, 0x1p-16f, 0}, kInf, 0x1p48f},
      {"x below 0.1: distance-independent limit", {0x1p-13f, 0, 0}, 250.0f, small_x_limit},
      {"x below 0.1, another distance", {0, 0, 0x1p-12f}, 250.0f, small_x_limit},
      {"x NaN takes the plain branch", {0, 0.25f, 0}, nan, 64.0f},
  };
  for (const Case& c : cases) {
    const Vec3 q = p.position - c.offset;
    EXPECT_EQ(bits(p.contributionToQuery(q, c.inv_epsilon)), bits(dipole(c.expected_radial, p, q))) << c.name;
  }
  // Below 1e-9 the point contributes 0, whatever epsilon.
  for (const float inv_epsilon : {kInf, 250.0f, 1.0f}) {
    // At distance 0 the plain factor 1/r³ is infinite while d · n is 0, and their product would be
    // NaN. The cutoff returns 0 instead.
    EXPECT_EQ(p.contributionToQuery(p.position, inv_epsilon), 0.0f);
    EXPECT_EQ(p.contributionToQuery(p.position - Vec3{5e-10f, 0, 0}, inv_epsilon), 0.0f);
  }
  // A NaN query gives NaN.
  EXPECT_TRUE(std::isnan(p.contributionToQuery({nan, 0, 0}, 250.0f)));
}

TEST(PointNormal, SmoothedKernelJustBelowTwoEpsilonIsAbout0954OfThePlainOne) {
  const PointNormal p{{0, 0, 0}, {1, 0, 0}};
  const Vec3 q{-0.5f, 0, 0};
  const float plain = p.contributionToQuery(q, 4.0f);
  // One float step below 4 puts x just under 2 and so into the smoothed branch. The ratio is then
  // S(2) = erf(2) - (4/√π)·e^-4 ≈ 0.954, so the kernel jumps by about 4.6 % where the branches
  // meet.
  const float below = p.contributionToQuery(q, std::nextafter(4.0f, 0.0f));
  EXPECT_NEAR(below / plain, 0.9540, 5e-4);
  // In the smoothed range the kernel is S(x)/r³ of the float64 reference, up to the cancellation in
  // erf(x) - (2/√π)·x·e^(-x²) near x = 0.1 (the two terms are 150 times larger than S there).
  for (const float distance : {0.0004f, 0.001f, 0.004f, 0.0079f}) {
    // The y component makes the distance to the point √1.09 times larger. The smallest case gives
    // x = 0.0004·1.044·250 ≈ 0.104, just above the limit branch.
    const Vec3 at{distance, 0.3f * distance, 0.0f};
    const double expected = reference::point_winding({0, 0, 0}, {1, 0, 0}, to_double(at), 0.004);
    // Dividing by the reference makes the tolerance relative, as the kernel's values differ widely
    // between these distances.
    EXPECT_NEAR(p.contributionToQuery(at, 250.0f) / expected, 1.0, 3e-5) << distance;
  }
}

TEST(PointNormal, SRegularizationMatchesTheFloat64Formula) {
  for (const float x : {0.1f, 0.25f, 0.5f, 1.0f, 1.5f, 1.99f, 2.0f}) {
    // Widening the float keeps the reference at the same argument: 0.1f is not 0.1, and that
    // difference should not count as an error.
    const double xd = x;
    const double expected = std::erf(xd) - 2.0 / std::sqrt(std::numbers::pi) * xd * std::exp(-xd * xd);
    EXPECT_NEAR(S_regularization(x), expected, 4e-7) << x;
  }
  EXPECT_NEAR(S_regularization(2.0f), 0.954, 1e-3);
}

TEST(PointNormal, BoxAndDistance) {
  const PointNormal p{{1.0001f, -2, 70000}, {1, 1, 1}};
  const AABB b = p.get_aabb();
  // The z coordinate 70000 overflows to infinity and x rounds to 1, while the centre checked below
  // keeps the exact float position.
  expect_vec_eq(widen(b.bounds_min), {1.0f, -2.0f, kInf});
  expect_vec_eq(widen(b.bounds_max), widen(b.bounds_min));
  expect_vec_eq(b.center_of_mass, p.position);
  EXPECT_EQ(half_value(b.radius), 0.0f);
  EXPECT_EQ(PointNormal({{3, 4, 0}, {}}).max_distance_to({0, 0, 0}), 5.0f);
}

TEST(TailorTerms, InvalidLanesContributeNothing) {
  Vec3 zero{1, 1, 1};
  Mat3x3 first;
  Tensor3_compressed second;
  // The outputs start with non-zero values, so the zeros expected below show that an invalid lane
  // overwrites them instead of leaving them as they were.
  for (float& v : first.m) v = 7;
  for (float& v : second.m) v = 7;
  Triangle{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}.get_tailor_terms({0, 0, 0}, false, zero, first, second);
  expect_vec_eq(zero, {0, 0, 0});
  for (float v : first.m) EXPECT_EQ(v, 0.0f);
  for (float v : second.m) EXPECT_EQ(v, 0.0f);
  PointNormal{{1, 2, 3}, {1, 1, 1}}.get_tailor_terms({0, 0, 0}, false, zero, first, second);
  expect_vec_eq(zero, {0, 0, 0});
}

TEST(TailorTerms, PointTermsInPairOrder) {
  const PointNormal p{{2, 3, 5}, {1, -2, 4}};
  Vec3 zero;
  Mat3x3 first;
  Tensor3_compressed second;
  p.get_tailor_terms({1, 1, 2}, true, zero, first, second);  // offset r = (1, 2, 3)
  expect_vec_eq(zero, p.normal);
  const float expected_first[9] = {1, -2, 4, 2, -4, 8, 3, -6, 12};  // r_i · n_k
  for (int k = 0; k < 9; ++k) EXPECT_EQ(first.m[k], expected_first[k]) << k;
  const float half_products[6] = {0.5f, 1, 1.5f, 2, 3, 4.5f};  // ½ r_a r_b for xx, xy, xz, yy, yz, zz
  const float n[3] = {1, -2, 4};
  for (int pair = 0; pair < 6; ++pair) {
    // The layout is six symmetric pairs with three normal components each, 18 values in all. Pair
    // yz with k = 1 is ½·2·3·(-2) = -6 and sits at m[13].
    for (int k = 0; k < 3; ++k) EXPECT_EQ(second.m[3 * pair + k], half_products[pair] * n[k]) << pair << " " << k;
  }
}

TEST(TailorTerms, TriangleTermsAreItsExactMoments) {
  const Vec3 center{0.3f, -0.2f, 0.1f};
  // The third triangle lies about 5 units from the centre along every axis, so its higher-order
  // terms are dominated by the offset rather than by its own extent.
  const std::vector<Triangle> triangles = {
      {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{1, 2, 3}, {-1, 0.5f, 2}, {0.25f, -1, 1}}, {{5, 5, 5}, {6, 5, 5}, {5, 7, 4}}};
  for (const Triangle& t : triangles) {
    Vec3 zero;
    Mat3x3 first;
    Tensor3_compressed second;
    t.get_tailor_terms(center, true, zero, first, second);
    // The reference takes the vertices as one flat row of nine floats in the order p0, p1, p2.
    const std::vector<float> rows = {t.p0.x, t.p0.y, t.p0.z, t.p1.x, t.p1.y, t.p1.z, t.p2.x, t.p2.y, t.p2.z};
    const reference::Moments m = reference::triangle_moments(rows, to_double(center));
    const float actual_zero[3] = {zero.x, zero.y, zero.z};
    // The factor 1 + |m| makes the bound absolute for moments near 0 and relative for large ones.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(actual_zero[k], m.zero[k], 1e-6 * (1 + std::abs(m.zero[k])));
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(first.m[k], m.first[k], 1e-5 * (1 + std::abs(m.first[k]))) << k;
    for (int k = 0; k < 18; ++k) EXPECT_NEAR(second.m[k], m.second[k], 1e-5 * (1 + std::abs(m.second[k]))) << k;
  }
}

}  // namespace
