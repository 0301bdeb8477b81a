// The exact evaluation on the device: closed meshes give 1 inside and 0 outside, results agree with the
// float64 reference on generated and real geometry, tiles and idle threads, and bitwise independence of a
// query's value from the rest of its batch.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "geometry.h"
#include "kernels/brute_force.h"
#include "reference/device_copy.h"
#include "reference/loaders.h"
#include "reference/meshes.h"
#include "reference/winding_reference.h"

namespace {

using reference::DeviceCopy;

// Floats per primitive.
template <class T>
constexpr std::size_t components() {
  return std::is_same_v<T, Triangle> ? 9 : 6;
}

// Runs compute_brute_force<T> on rows of primitives (N x 9 or N x 6) and queries (Q x 3).
template <class T>
std::vector<float> brute_force(const std::vector<float>& rows, const std::vector<float>& queries,
                               float epsilon = 0.004f) {
  const DeviceCopy<float> geometry(reference::to_soa(rows, components<T>()));
  const DeviceCopy<float> device_queries(queries);
  DeviceCopy<float> out(queries.size() / 3, 0xFF);
  compute_brute_force<T>(reinterpret_cast<const Vec3*>(device_queries.get()), geometry.get(),
                         unsigned(queries.size() / 3), unsigned(rows.size() / components<T>()), out.get(), epsilon, 0);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  return out.download();
}

// Uniform random queries in the box [lo, hi]^3.
std::vector<float> random_queries(std::size_t count, float lo, float hi, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> coordinate(lo, hi);
  std::vector<float> queries(3 * count);
  for (float& v : queries) v = coordinate(rng);
  return queries;
}

void expect_close(const std::vector<float>& actual, const std::vector<double>& expected, double tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) ASSERT_NEAR(actual[i], expected[i], tolerance) << "query " << i;
}

struct ClosedMesh {
  const char* name;
  reference::Mesh mesh;
  std::vector<float> inside;
  std::vector<float> outside;
};

TEST(BruteForce, ClosedMeshesAreOneInsideAndZeroOutside) {
  const ClosedMesh meshes[] = {
      {"sphere",
       reference::sphere(1.0, 24, 48),
       {0, 0, 0, 0.5f, -0.3f, 0.2f, 0, 0, 0.95f},
       {0, 0, 1.05f, 2, 3, -1, 40, 0, 0}},
      {"torus",
       reference::torus(1.0, 0.3, 48, 24),
       {1, 0, 0, 0, -1.2f, 0.1f, -0.8f, 0, -0.1f},
       {0, 0, 0, 0, 0, 0.5f, 3, 3, 3}},
      {"cube",
       reference::cube(-1, 1, 6),
       {0, 0, 0, 0.99f, 0.99f, -0.99f, -0.5f, 0.2f, 0},
       {1.01f, 0, 0, 0, 0, -1.5f, 2, 2, 2}},
  };
  for (const ClosedMesh& m : meshes) {
    const std::vector<float> rows = reference::triangle_rows(m.mesh);
    for (const float value : brute_force<Triangle>(rows, m.inside)) EXPECT_NEAR(value, 1.0f, 2e-6) << m.name;
    for (const float value : brute_force<Triangle>(rows, m.outside)) EXPECT_NEAR(value, 0.0f, 2e-6) << m.name;
  }
}

TEST(BruteForce, TrianglesAgreeWithTheFloat64Reference) {
  // Closed and open shapes, with queries near and far, on and off the surface's bounding box.
  const reference::Mesh meshes[] = {reference::torus(1.0, 0.3, 40, 20), reference::square(7),
                                    reference::hemisphere(1.0, 16, 32)};
  unsigned seed = 1;
  for (const reference::Mesh& mesh : meshes) {
    const std::vector<float> rows = reference::triangle_rows(mesh);
    const std::vector<float> queries = random_queries(300, -1.5f, 1.5f, seed++);
    expect_close(brute_force<Triangle>(rows, queries), reference::triangle_winding_numbers(rows, queries), 2e-5);
  }
}

TEST(BruteForce, ARealMeshIsOneInsideAndZeroOutside) {
  const std::string path = reference::test_data_path("meshes/elephant.off");
  const auto mesh = reference::load_off(path);
  if (!mesh) GTEST_SKIP() << reference::missing_data_message(path);
  const std::vector<float> rows = reference::triangle_rows(*mesh);
  const std::vector<float> queries = random_queries(400, -0.6f, 0.6f, 3);
  const std::vector<double> expected = reference::triangle_winding_numbers(rows, queries);
  expect_close(brute_force<Triangle>(rows, queries), expected, 2e-5);
  // The reference says which queries are inside; both kinds occur, and away from the surface they are 1 or 0.
  int inside = 0, outside = 0;
  for (const double w : expected) {
    inside += std::abs(w - 1.0) < 1e-4;
    outside += std::abs(w) < 1e-4;
  }
  EXPECT_GT(inside, 10);
  EXPECT_GT(outside, 100);
  EXPECT_GT(inside + outside, 380);
}

TEST(BruteForce, PointsAgreeWithTheFloat64ReferenceForEveryEpsilon) {
  const std::vector<float> points = reference::sphere_points(1.0, 3000);
  // Queries inside and outside, and some at distances below 2·epsilon from a point.
  std::vector<float> queries = random_queries(200, -1.3f, 1.3f, 4);
  for (std::size_t p = 0; p < 60; ++p) {
    for (int k = 0; k < 3; ++k) queries.push_back(points[6 * 37 * p + k] * (1.0f + 0.001f * (p % 7)));
  }
  for (const float epsilon : {0.004f, 0.05f, 0.0f}) {
    const std::vector<float> actual = brute_force<PointNormal>(points, queries, epsilon);
    const std::vector<double> expected = reference::point_winding_numbers(points, queries, epsilon);
    for (std::size_t i = 0; i < actual.size(); ++i) {
      ASSERT_NEAR(actual[i], expected[i], 1e-5 * (1 + std::abs(expected[i])))
          << "epsilon " << epsilon << " query " << i;
    }
  }
  // The cloud stands for a closed sphere: about 1 inside and 0 outside, away from the points.
  const std::vector<float> centre = brute_force<PointNormal>(points, {0, 0, 0, 0.3f, 0.2f, -0.4f, 3, 0, 0});
  EXPECT_NEAR(centre[0], 1.0f, 1e-3);
  EXPECT_NEAR(centre[1], 1.0f, 1e-3);
  EXPECT_NEAR(centre[2], 0.0f, 1e-3);
}

TEST(BruteForce, ARealPointCloudAgreesWithTheFloat64Reference) {
  const std::string path = reference::test_data_path("points_3/sphere_20k_normal.xyz");
  auto points = reference::load_xyz(path);
  if (!points) GTEST_SKIP() << reference::missing_data_message(path);
  // Unit normals in the file: scale each by the area a point stands for on the unit sphere.
  const float area = static_cast<float>(4 * std::numbers::pi / (points->size() / 6));
  for (std::size_t p = 0; p < points->size(); p += 6) {
    for (int k = 3; k < 6; ++k) (*points)[p + k] *= area;
  }
  const std::vector<float> queries = random_queries(64, -1.5f, 1.5f, 5);
  const std::vector<double> expected = reference::point_winding_numbers(*points, queries, 0.004);
  const std::vector<float> actual = brute_force<PointNormal>(*points, queries);
  for (std::size_t i = 0; i < actual.size(); ++i)
    ASSERT_NEAR(actual[i], expected[i], 1e-5 * (1 + std::abs(expected[i])));
}

// Kahan summation in index order, on the host, of the contributions the kernel sums.
template <class T>
float compensated_sum(const std::vector<float>& rows, Vec3 q, float epsilon) {
  const std::vector<float> soa = reference::to_soa(rows, components<T>());
  const unsigned n = unsigned(rows.size() / components<T>());
  float sum = 0, comp = 0;
  for (unsigned i = 0; i < n; ++i) {
    const float c = T::load({soa.data(), n}, i, n).contributionToQuery(q, 1.0f / epsilon);
    const float y = c - comp;
    const float t = sum + y;
    comp = (t - sum) - y;
    sum = t;
  }
  return sum;
}

TEST(BruteForce, TwoTilesSumEveryPrimitiveInIndexOrderWithCompensation) {
  // N = 257: the second tile holds one primitive. Q = 1: 255 threads of the block only stage primitives.
  const std::vector<float> triangles = reference::triangle_rows(reference::sphere(1.0, 12, 12));
  ASSERT_EQ(triangles.size() / 9, 264u);
  const std::vector<float> first_257(triangles.begin(), triangles.begin() + 257 * 9);
  const std::vector<float> points(reference::sphere_points(1.0, 257));
  for (const Vec3 q : {Vec3{0.1f, 0.2f, 0.3f}, Vec3{1.5f, -0.5f, 0.25f}}) {
    const std::vector<float> query = {q.x, q.y, q.z};
    EXPECT_EQ(std::bit_cast<std::uint32_t>(brute_force<Triangle>(first_257, query)[0]),
              std::bit_cast<std::uint32_t>(compensated_sum<Triangle>(first_257, q, 0.004f)));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(brute_force<PointNormal>(points, query, 0.05f)[0]),
              std::bit_cast<std::uint32_t>(compensated_sum<PointNormal>(points, q, 0.05f)));
  }
}

TEST(BruteForce, AQueryDoesNotDependOnTheRestOfItsBatch) {
  const std::vector<float> rows = reference::triangle_rows(reference::torus(1.0, 0.3, 30, 15));
  const std::vector<float> batch = random_queries(700, -1.5f, 1.5f, 6);
  const std::vector<float> together = brute_force<Triangle>(rows, batch);
  EXPECT_EQ(brute_force<Triangle>(rows, batch), together);  // a second launch: the same bits
  for (const std::size_t i : {0u, 255u, 256u, 300u, 699u}) {
    const std::vector<float> alone = brute_force<Triangle>(rows, {batch[3 * i], batch[3 * i + 1], batch[3 * i + 2]});
    EXPECT_EQ(std::bit_cast<std::uint32_t>(alone[0]), std::bit_cast<std::uint32_t>(together[i])) << i;
  }
}

TEST(BruteForce, NoPrimitivesGiveZeroEverywhere) {
  for (const float value : brute_force<Triangle>({}, {0, 0, 0, 1, 2, 3})) EXPECT_EQ(value, 0.0f);
  for (const float value : brute_force<PointNormal>({}, {0, 0, 0})) EXPECT_EQ(value, 0.0f);
}

TEST(BruteForce, NoQueriesLaunchNothing) {
  // With Q = 0 any launch would be an invalid configuration (an empty grid), reported on stderr.
  testing::internal::CaptureStderr();
  compute_brute_force<Triangle>(nullptr, nullptr, 0, 5, nullptr, 0.004f, 0);
  compute_brute_force<PointNormal>(nullptr, nullptr, 0, 5, nullptr, 0.004f, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
