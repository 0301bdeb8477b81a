// Closest points and distances: exact answers where they are known (at a vertex, on an edge, inside a face,
// equidistant from two triangles, degenerate triangles); distances within 1e-6 of the surface's size from a
// double-precision reference; and the errors of unusable surfaces. (The native engine against the kernel:
// test_cpu_engine_closest_point.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "closest_point_support.h"
#include "korvex_cuda.h"
#include "reference/closest_reference.h"
#include "reference/device_copy.h"
#include "reference/loaders.h"
#include "reference/meshes.h"
#include "test_query_support.h"
#include "tree_checks.h"

namespace {

using closest_point_support::Answers;
using closest_point_support::mesh_rows;
using closest_point_support::query_set;
using reference::DeviceCopy;

/// The closest points through the backend's entry point.
template <class T>
Answers closest(KorvexBackend<T> const& backend, std::vector<float> const& queries) {
  const std::size_t q = queries.size() / 3;
  const DeviceCopy<float> device_queries(queries);
  auto result = backend.closest_point(device_queries.get(), q, 0);
  Answers a{query_support::download(result.distance, q), query_support::download(result.point, 3 * q), {},
            std::vector<std::int64_t>(q)};
  if (result.barycentric) a.barycentric = query_support::download(result.barycentric, 3 * q);
  if (q > 0) {
    EXPECT_EQ(cudaMemcpy(a.primitive.data(), result.primitive.get(), q * sizeof(std::int64_t), cudaMemcpyDeviceToHost),
              cudaSuccess);
  }
  return a;
}



TEST(ClosestPoint, DistancesMatchADoubleReference) {
  struct Surface {
    std::string name;
    std::vector<float> rows;
    bool triangles;
  };
  std::vector<Surface> surfaces = {
      {"sphere cloud", reference::sphere_points(1.0, 3000), false},
      {"torus", reference::triangle_rows(reference::torus(1.0, 0.3, 64, 24)), true},
      {"open hemisphere", reference::triangle_rows(reference::hemisphere(1.0, 16, 32)), true},
  };
  // Slivers among ordinary triangles: repeated corners, corners on a line, a needle.
  std::vector<float> slivers = reference::triangle_rows(reference::square(6));
  slivers.insert(slivers.end(), {0.2f, 0.2f, 0.1f, 0.2f, 0.2f, 0.1f, 0.6f, 0.3f, 0.1f,  //
                                 0.1f, 0.9f, -0.2f, 0.5f, 0.9f, -0.2f, 0.9f, 0.9f, -0.2f,  //
                                 0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f,  //
                                 0.0f, 0.0f, 0.5f, 1.0f, 1.0f, 0.5f, 1.0f, 1.0f, 0.5000001f});
  surfaces.push_back({"slivers", slivers, true});
  if (const auto elephant = mesh_rows("elephant")) surfaces.push_back({"elephant", *elephant, true});
  for (Surface const& s : surfaces) {
    SCOPED_TRACE(s.name);
    const std::vector<float> queries = query_set(s.rows, s.triangles, 500, 11);
    const std::size_t evaluable = queries.size() / 3 - 1;  // all but the NaN query
    const float size = query_support::diagonal(query_support::bounds_of(s.rows, s.triangles ? 9 : 6, s.triangles ? 3 : 1));
    const std::vector<double> expected = reference::closest_distances(s.rows, s.triangles ? 9 : 6, s.triangles, queries);
    const Answers answers = s.triangles ? closest(*tree_checks::build_triangles(s.rows), queries)
                                        : closest(*tree_checks::build_points(s.rows), queries);
    for (std::size_t i = 0; i < queries.size() / 3; ++i) {
      if (std::isnan(queries[3 * i])) {
        EXPECT_TRUE(std::isnan(answers.distance[i]) && answers.primitive[i] == -1) << "query " << i;
        continue;
      }
      EXPECT_NEAR(answers.distance[i], expected[i], 1e-6 * size + 1e-7 * expected[i]) << "query " << i;
      ASSERT_GE(answers.primitive[i], 0) << "query " << i;
      // The point lies at the distance reported, on the primitive named.
      const float* row = s.rows.data() + (s.triangles ? 9 : 6) * answers.primitive[i];
      const std::vector<float> corners(row, row + (s.triangles ? 9 : 3));
      const std::vector<float> point(answers.point.begin() + 3 * i, answers.point.begin() + 3 * i + 3);
      EXPECT_NEAR(reference::closest_distances(corners, s.triangles ? 9 : 3, s.triangles, point)[0], 0.0,
                  1e-6 * size + 1e-7 * expected[i])
          << "query " << i << ", primitive " << answers.primitive[i];
    }
    EXPECT_EQ(answers.distance.size(), evaluable + 1);
  }
}

TEST(ClosestPoint, KnownAnswersAreExact) {
  // Triangle 0 and triangle 1 in the plane z = 0, two units apart; triangle 2 a zero-area segment on y = 5.
  const std::vector<float> rows = {0, 0, 0, 2, 0, 0, 0, 2, 0,  //
                                   4, 0, 0, 6, 0, 0, 4, 2, 0,  //
                                   0, 5, 0, 1, 5, 0, 2, 5, 0};
  struct Case {
    const char* name;
    float q[3];
    double distance;
    std::int64_t primitive;  // -1: either of the two nearest
    std::optional<std::array<float, 3>> barycentric;
  };
  const Case cases[] = {
      {"at a vertex", {0, 0, 0}, 0.0, 0, std::array<float, 3>{1, 0, 0}},
      {"on an edge", {1, 0, 0}, 0.0, 0, std::array<float, 3>{0.5f, 0.5f, 0}},
      {"inside the face", {0.5f, 0.5f, 0}, 0.0, 0, std::array<float, 3>{0.5f, 0.25f, 0.25f}},
      {"above the face", {0.5f, 0.5f, 0.75f}, 0.75, 0, std::array<float, 3>{0.5f, 0.25f, 0.25f}},
      {"below the face", {0.5f, 0.5f, -2}, 2.0, 0, std::array<float, 3>{0.5f, 0.25f, 0.25f}},
      {"beyond a vertex", {-3, -4, 0}, 5.0, 0, std::array<float, 3>{1, 0, 0}},
      {"beyond an edge", {1, -1, 1}, std::sqrt(2.0), 0, std::array<float, 3>{0.5f, 0.5f, 0}},
      {"equidistant from two triangles", {3, 0, 0}, 1.0, -1, std::nullopt},
      {"beside a zero-area triangle", {1, 6, 0}, 1.0, 2, std::nullopt},
      {"beyond a zero-area triangle's end", {-3, 9, 0}, 5.0, 2, std::nullopt},
  };
  std::vector<float> queries;
  for (Case const& c : cases) queries.insert(queries.end(), c.q, c.q + 3);
  const Answers answers = closest(*tree_checks::build_triangles(rows), queries);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Case const& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(answers.distance[i], c.distance, 1e-7);
    if (c.primitive >= 0) {
      EXPECT_EQ(answers.primitive[i], c.primitive);
    } else {
      EXPECT_TRUE(answers.primitive[i] == 0 || answers.primitive[i] == 1) << answers.primitive[i];
    }
    if (c.barycentric) {
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(answers.barycentric[3 * i + k], (*c.barycentric)[k], 1e-7) << k;
    }
  }
}

TEST(ClosestPoint, AnEmptySurfaceHasNoClosestPoint) {
  const auto empty = tree_checks::build_triangles({});
  const DeviceCopy<float> queries(std::vector<float>{0, 0, 0});
  EXPECT_THROW(empty->closest_point(queries.get(), 1, 0), std::runtime_error);
  EXPECT_THROW(empty->signed_distance(queries.get(), 1, 0, false), std::runtime_error);
}

}  // namespace
