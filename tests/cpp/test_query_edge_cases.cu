// Queries where the far field or the exact kernel could fail unnoticed: points duplicated into a cluster of
// radius 0, epsilon large or -0.0, queries on the surface (vertices, edges, faces, zero-area triangles) and far
// away (1e30). compute must follow brute_force, and every finite query must give a finite value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "reference/meshes.h"
#include "test_query_support.h"

namespace {

using query_support::brute_force;
using query_support::compute;
using query_support::kDefault;
using query_support::kNoApproximation;

// A unit sphere of 2000 points and 64 copies of one point (0.3, 0, 0) with normal (0.01, 0, 0): the copies make
// a leaf cluster of radius 0, which must not be approximated where the smoothing within 2·epsilon acts.
TEST(QueryEdgeCases, DuplicatedPointsFollowTheSmoothedKernel) {
  std::vector<float> rows = reference::sphere_points(1.0, 2000);
  for (int copy = 0; copy < 64; ++copy) rows.insert(rows.end(), {0.3f, 0.0f, 0.0f, 0.01f, 0.0f, 0.0f});
  const auto backend = tree_checks::build_points(rows);
  std::vector<float> queries;
  for (const float d : {0.001f, 0.003f, 0.0079f, 0.0081f, 0.02f, 0.1f}) {
    queries.insert(queries.end(), {0.3f + d, 0.0f, 0.0f, 0.3f, -d, 0.0f, 0.3f - 0.6f * d, 0.0f, 0.8f * d});
  }
  for (const float epsilon : {kDefault, 0.0f, 0.001f, 0.05f}) {
    const std::vector<float> exact = brute_force(*backend, queries, epsilon);
    for (const float beta : {kDefault, 4.0f}) {
      const std::vector<float> approximate = compute(*backend, queries, beta, epsilon);
      for (std::size_t i = 0; i < exact.size(); ++i) {
        EXPECT_NEAR(approximate[i], exact[i], 5e-3 * std::max(1.0f, std::abs(exact[i])))
            << "epsilon " << epsilon << ", beta " << beta << ", query " << i;
      }
    }
  }
}

// compute converges to brute_force as beta grows, for small and large epsilon alike: no node within 2·epsilon
// of its points is approximated, whatever its radius.
TEST(QueryEdgeCases, ComputeConvergesToBruteForceForEveryEpsilon) {
  const auto backend = tree_checks::build_points(reference::sphere_points(1.0, 4000));
  const std::vector<float> queries =
      query_support::uniform_queries({{-1.5f, -1.5f, -1.5f}, {1.5f, 1.5f, 1.5f}}, 300, 5);
  for (const float epsilon : {0.0f, 0.004f, 0.05f, 0.3f, 1.0f}) {
    const std::vector<float> exact = brute_force(*backend, queries, epsilon);
    double previous = 1e30;
    for (const float beta : {2.0f, 4.0f, 8.0f, kNoApproximation}) {
      const query_support::ErrorStats e = query_support::error_stats(compute(*backend, queries, beta, epsilon), exact);
      EXPECT_LE(e.max, previous * 1.01 + 1e-6) << "epsilon " << epsilon << ", beta " << beta;
      previous = e.max;
    }
    EXPECT_LT(previous, 2e-5) << "epsilon " << epsilon;
  }
}

// Epsilon -0.0 behaves as +0.0 (the unsmoothed kernel): the same bits, not 1/epsilon = -infinity and NaN.
TEST(QueryEdgeCases, NegativeZeroEpsilonIsZero) {
  const auto backend = tree_checks::build_points(reference::sphere_points(1.0, 3000));
  const std::vector<float> queries =
      query_support::uniform_queries({{-1.2f, -1.2f, -1.2f}, {1.2f, 1.2f, 1.2f}}, 200, 9);
  for (const float beta : {kDefault, 1.0f}) {
    const std::vector<float> plus = compute(*backend, queries, beta, 0.0f);
    query_support::expect_same_bits(compute(*backend, queries, beta, -0.0f), plus, "compute");
    for (const float v : plus) ASSERT_TRUE(std::isfinite(v));
  }
  query_support::expect_same_bits(brute_force(*backend, queries, -0.0f), brute_force(*backend, queries, 0.0f),
                                  "brute force");
}

// On the surface of a closed mesh the value lies between the inside (1) and the outside (0): at a vertex it is
// the fraction of directions pointing inside (near 0.5 on a smooth sphere, 1/8 at a cube's corner), on an edge
// the dihedral fraction, on a face 0.5. Zero-area triangles through those points change nothing. Edge midpoints
// and centroids computed in float lie on the cube's faces but mostly just off the sphere's triangles, where
// the value is 0 or 1 at a centroid (0.5 if it happens to lie on the face) and anything in [0, 1] near an edge.
TEST(QueryEdgeCases, QueriesOnTheSurfaceLieBetweenInsideAndOutside) {
  struct Case {
    std::string name;
    reference::Mesh mesh;
  };
  const Case cases[] = {{"sphere", reference::sphere(1.0, 24, 48)}, {"cube", reference::cube(-0.5f, 0.5f, 6)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> rows = reference::triangle_rows(c.mesh);
    std::vector<float> queries;  // every vertex, edge midpoint and centroid of every 7th triangle
    for (std::size_t t = 0; t < rows.size(); t += 7 * 9) {
      const float* v = &rows[t];
      for (int k = 0; k < 9; ++k) queries.push_back(v[k]);
      for (const auto& [a, b] : {std::pair{0, 1}, std::pair{1, 2}, std::pair{0, 2}}) {
        for (int k = 0; k < 3; ++k) queries.push_back(0.5f * (v[3 * a + k] + v[3 * b + k]));
      }
      for (int k = 0; k < 3; ++k) queries.push_back((v[k] + v[3 + k] + v[6 + k]) * (1.0f / 3.0f));
    }
    std::vector<float> with_degenerate = rows;  // a zero-area triangle at every query
    for (std::size_t q = 0; q < queries.size(); q += 3) {
      for (int copy = 0; copy < 3; ++copy) with_degenerate.insert(with_degenerate.end(), &queries[q], &queries[q] + 3);
    }
    const auto backend = tree_checks::build_triangles(rows);
    const auto degenerate_backend = tree_checks::build_triangles(with_degenerate);
    const std::vector<float> exact = brute_force(*backend, queries);
    const std::vector<float> exact_degenerate = brute_force(*degenerate_backend, queries);
    const std::vector<float> approximate = compute(*backend, queries, kDefault);
    const std::vector<float> approximate_degenerate = compute(*degenerate_backend, queries, kDefault);
    for (std::size_t i = 0; i < exact.size(); ++i) {
      const int kind = i % 7;  // 0-2 vertices, 3-5 edges, 6 the centroid
      EXPECT_GE(exact[i], -1e-5f) << "query " << i;
      EXPECT_LE(exact[i], 1.0f + 1e-5f) << "query " << i;
      if (kind == 6) {  // on the face: 0.5; just inside or outside it: 1 or 0
        const double side = c.name == "cube" ? 0.5 : std::round(2.0 * exact[i]) / 2.0;
        EXPECT_NEAR(exact[i], side, 1e-5) << "query " << i;
      }
      EXPECT_NEAR(exact_degenerate[i], exact[i], 1e-5) << "query " << i;
      EXPECT_NEAR(approximate[i], exact[i], 0.01) << "query " << i;
      EXPECT_NEAR(approximate_degenerate[i], exact[i], 0.01) << "query " << i;
    }
  }
}

// Finite queries far away give finite values near 0 (the true value at 1e30 is about 1e-61): for a mesh and a
// point cloud, at unit size and stored in a scaled frame, in both entry points.
TEST(QueryEdgeCases, FarQueriesGiveZero) {
  const float big = std::numeric_limits<float>::max();
  const std::vector<float> queries = {1e30f, 0,   0,   -1e30f, 1e30f,  1e30f, 0,    0,     -3e38f,
                                      big,   big, big, 1e20f,  -1e20f, 5,     0.5f, 0.25f, 1e15f};
  for (const double scale : {1.0, 1e-3, 1e6}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    std::vector<float> mesh = reference::triangle_rows(reference::sphere(scale, 12, 24));
    std::vector<float> cloud = reference::sphere_points(scale, 500);
    const auto mesh_backend = tree_checks::build_triangles(mesh);
    const auto cloud_backend = tree_checks::build_points(cloud);
    const std::vector<float> results[] = {
        brute_force(*mesh_backend, queries), compute(*mesh_backend, queries, kDefault),
        brute_force(*cloud_backend, queries), compute(*cloud_backend, queries, kDefault)};
    for (const std::vector<float>& values : results) {
      for (std::size_t i = 0; i < values.size(); ++i) {
        ASSERT_TRUE(std::isfinite(values[i])) << "query " << i;
        EXPECT_LT(std::abs(values[i]), 1e-12f) << "query " << i;
      }
    }
  }
}

}  // namespace
