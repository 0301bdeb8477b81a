// Results in any units and any placement: a real closed mesh (elephant.off) and a point cloud sampled from it,
// scaled from 1e-6 to 1e12 and moved by up to 1e5, against a float64 reference over the placed float32 inputs.
// compute stays within the errors the same surface has at unit size, brute_force within float rounding, and
// closest-point distances within 1e-6 of the surface's size (and the float grid of its placement).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "reference/closest_reference.h"
#include "reference/device_copy.h"
#include "reference/loaders.h"
#include "reference/meshes.h"
#include "reference/winding_reference.h"
#include "test_query_support.h"

namespace {

using query_support::kDefault;

struct Placement {
  const char* name;
  double scale;
  std::array<double, 3> offset;
};

// Unit size first: its errors are the bounds of the others.
constexpr Placement kPlacements[] = {
    {"unit size", 1.0, {0, 0, 0}},
    {"x 1e-6", 1e-6, {0, 0, 0}},
    {"x 1e-3", 1e-3, {0, 0, 0}},
    {"x 0.01 at -50", 0.01, {-50, -50, -50}},
    {"x 100", 100.0, {0, 0, 0}},
    {"x 1000", 1000.0, {0, 0, 0}},
    {"x 1e6", 1e6, {0, 0, 0}},
    {"x 1e12", 1e12, {0, 0, 0}},
    {"at z = -1000", 1.0, {0, 0, -1000}},
    {"at 1e5", 1.0, {1e5, -1e5, 1e5}},
    {"x 1000 at 1e5", 1000.0, {1e5, 2e5, -1e5}},
    {"x 1e-3 at 1e-3", 1e-3, {1e-3, 0, -2e-3}},
    {"x 1e12 at 1e5", 1e12, {1e5, 1e5, 1e5}},
};

// Points of a unit-size coordinate array (3 floats each, starting every `stride` floats) placed: x·scale + offset,
// rounded once to float.
std::vector<float> placed(std::vector<float> values, Placement const& p, std::size_t stride, std::size_t points) {
  for (std::size_t r = 0; r < values.size(); r += stride) {
    for (std::size_t v = 0; v < points; ++v) {
      for (int k = 0; k < 3; ++k) {
        float& x = values[r + 3 * v + k];
        x = static_cast<float>(double(x) * p.scale + p.offset[k]);
      }
    }
  }
  return values;
}

// Scaled normals (areas) of point rows scaled by scale².
std::vector<float> with_scaled_normals(std::vector<float> rows, double scale) {
  for (std::size_t r = 0; r < rows.size(); r += 6) {
    for (int k = 3; k < 6; ++k) rows[r + k] = static_cast<float>(double(rows[r + k]) * scale * scale);
  }
  return rows;
}

// One point per triangle at its centroid, carrying the triangle's area-weighted normal.
std::vector<float> sampled_points(std::vector<float> const& triangles) {
  std::vector<float> rows;
  for (std::size_t t = 0; t < triangles.size(); t += 9) {
    const float* v = &triangles[t];
    const double e1[3] = {v[3] - v[0], v[4] - v[1], v[5] - v[2]}, e2[3] = {v[6] - v[0], v[7] - v[1], v[8] - v[2]};
    for (int k = 0; k < 3; ++k) rows.push_back(static_cast<float>((double(v[k]) + v[3 + k] + v[6 + k]) / 3.0));
    rows.push_back(static_cast<float>(0.5 * (e1[1] * e2[2] - e1[2] * e2[1])));
    rows.push_back(static_cast<float>(0.5 * (e1[2] * e2[0] - e1[0] * e2[2])));
    rows.push_back(static_cast<float>(0.5 * (e1[0] * e2[1] - e1[1] * e2[0])));
  }
  return rows;
}

struct Errors {
  double mean = 0, max = 0;
};

Errors errors(std::vector<float> const& values, std::vector<double> const& exact, std::size_t begin, std::size_t end) {
  Errors e;
  for (std::size_t i = begin; i < end; ++i) {
    const double d = std::abs(values[i] - exact[i]);
    e.mean += d / double(end - begin);
    e.max = std::max(e.max, d);
  }
  return e;
}

// Query sets at unit size: uniform in the box (first kUniform) then near the surface (kNear).
constexpr unsigned kUniform = 1000, kNear = 200;
constexpr float kBetas[] = {1.0f, kDefault};
constexpr float kUnitEpsilon = 0.004f;

// compute of one kind (mesh or cloud) at one beta, on uniform and near-surface queries.
struct Measured {
  Errors uniform, near;
  double agreement;
};

template <class T>
Measured measure(KorvexBackend<T> const& backend, std::vector<float> const& queries, std::vector<double> const& exact,
                 float beta, float epsilon, std::string const& what) {
  const std::vector<float> values = query_support::compute(backend, queries, beta, epsilon);
  std::size_t agree = 0, sided = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_TRUE(std::isfinite(values[i])) << what << ": query " << i;
    // Queries on the surface (reference about 0.5: far from the origin, float rounding puts queries and
    // vertices on one grid) are neither inside nor outside.
    if (std::abs(exact[i] - 0.5) < 0.05) continue;
    ++sided;
    agree += (values[i] > 0.5f) == (exact[i] > 0.5);
  }
  return {errors(values, exact, 0, kUniform), errors(values, exact, kUniform, values.size()), double(agree) / sided};
}

// The unit-size error of a kind and beta bounds every placement's: at most twice it plus 1e-4 (the surface of a
// placement is the unit surface rounded to float at its position, and its tree differs in the last bits).
void expect_within(Errors const& actual, Errors const& unit, std::string const& what) {
  EXPECT_LE(actual.mean, 2.0 * unit.mean + 1e-4) << what << " mean";
  EXPECT_LE(actual.max, 2.0 * unit.max + 1e-3) << what << " max";
}

template <class T>
void expect_brute_force_exact(KorvexBackend<T> const& backend, std::vector<float> const& queries,
                              std::vector<double> const& exact, float epsilon, std::string const& what) {
  const std::vector<float> values = query_support::brute_force(backend, queries, epsilon);
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_TRUE(std::isfinite(values[i])) << what << ": query " << i;
    EXPECT_NEAR(values[i], exact[i], 2e-4) << what << ": query " << i;
  }
}

TEST(Placement, ResultsDoNotDependOnUnitsOrPlacement) {
  const std::string path = reference::test_data_path("meshes/elephant.off");
  const auto mesh = reference::load_off(path);
  if (!mesh) GTEST_SKIP() << reference::missing_data_message(path);
  const std::vector<float> triangles = reference::triangle_rows(*mesh);
  const std::vector<float> points = sampled_points(triangles);
  const query_support::Bounds box = query_support::bounds_of(triangles, 9, 3);
  std::vector<float> queries = query_support::uniform_queries(box, kUniform, 41);
  const std::vector<float> near =
      query_support::near_surface_queries(triangles, true, query_support::diagonal(box), kNear, 42);
  queries.insert(queries.end(), near.begin(), near.end());

  std::printf("%-16s %-6s %-5s  uniform mean / max      near-surface mean / max   agreement\n", "placement", "kind",
              "beta");
  std::optional<Measured> unit[2][2];  // [mesh, cloud][beta]
  for (Placement const& p : kPlacements) {
    SCOPED_TRACE(p.name);
    const std::vector<float> placed_queries = placed(queries, p, 3, 1);
    const std::vector<float> placed_triangles = placed(triangles, p, 9, 3);
    const std::vector<float> placed_points = with_scaled_normals(placed(points, p, 6, 1), p.scale);
    const float epsilon = static_cast<float>(kUnitEpsilon * p.scale);
    const std::vector<double> exact_mesh = reference::triangle_winding_numbers(placed_triangles, placed_queries);
    const std::vector<double> exact_cloud =
        reference::point_winding_numbers(placed_points, placed_queries, double(epsilon));

    const auto mesh_backend = tree_checks::build_triangles(placed_triangles);
    const auto cloud_backend = tree_checks::build_points(placed_points);
    expect_brute_force_exact(*mesh_backend, placed_queries, exact_mesh, kDefault, "mesh brute force");
    expect_brute_force_exact(*cloud_backend, placed_queries, exact_cloud, epsilon, "cloud brute force");
    for (int b = 0; b < 2; ++b) {
      const Measured measured[2] = {measure(*mesh_backend, placed_queries, exact_mesh, kBetas[b], kDefault, "mesh"),
                                    measure(*cloud_backend, placed_queries, exact_cloud, kBetas[b], epsilon, "cloud")};
      for (int kind = 0; kind < 2; ++kind) {
        const Measured& m = measured[kind];
        std::printf("%-16s %-6s %-5s  %.2e / %.2e      %.2e / %.2e       %.2f %%\n", p.name,
                    kind == 0 ? "mesh" : "cloud", b == 0 ? "1" : "dflt", m.uniform.mean, m.uniform.max, m.near.mean,
                    m.near.max, 100.0 * m.agreement);
        if (!unit[kind][b]) unit[kind][b] = m;
        const std::string what = std::string(kind == 0 ? "mesh" : "cloud") + (b == 0 ? ", beta 1" : ", default beta");
        expect_within(m.uniform, unit[kind][b]->uniform, what + ", uniform queries");
        expect_within(m.near, unit[kind][b]->near, what + ", near-surface queries");
        EXPECT_GE(m.agreement, 0.999) << what;
      }
    }
  }
}

// The distances of closest_point on the placed inputs against the float64 reference over them.
template <class T>
void expect_distances(KorvexBackend<T> const& backend, std::vector<float> const& rows, std::size_t stride,
                      bool triangles, std::vector<float> const& queries, double tolerance, std::string const& what) {
  const reference::DeviceCopy<float> device_queries(queries);
  const std::size_t q = queries.size() / 3;
  const std::vector<float> distances =
      query_support::download(backend.closest_point(device_queries.get(), q, 0).distance, q);
  const std::vector<double> expected = reference::closest_distances(rows, stride, triangles, queries);
  for (std::size_t i = 0; i < q; ++i) EXPECT_NEAR(distances[i], expected[i], tolerance) << what << ": query " << i;
}

TEST(Placement, DistancesDoNotDependOnUnitsOrPlacement) {
  const std::string path = reference::test_data_path("meshes/elephant.off");
  const auto mesh = reference::load_off(path);
  if (!mesh) GTEST_SKIP() << reference::missing_data_message(path);
  const std::vector<float> triangles = reference::triangle_rows(*mesh);
  const std::vector<float> points = sampled_points(triangles);
  const query_support::Bounds box = query_support::bounds_of(triangles, 9, 3);
  const double size = query_support::diagonal(box);
  std::vector<float> queries = query_support::uniform_queries(box, kUniform, 43);
  const std::vector<float> near = query_support::near_surface_queries(triangles, true, float(size), kNear, 44);
  queries.insert(queries.end(), near.begin(), near.end());
  for (Placement const& p : kPlacements) {
    SCOPED_TRACE(p.name);
    const double farthest = std::max({std::abs(p.offset[0]), std::abs(p.offset[1]), std::abs(p.offset[2])});
    // Coordinates far from the origin carry the float grid's rounding there.
    const double tolerance = 1e-6 * size * p.scale + 4.0 * double(std::nextafter(float(farthest + size * p.scale),
                                                                                  INFINITY) -
                                                                   float(farthest + size * p.scale));
    const std::vector<float> placed_queries = placed(queries, p, 3, 1);
    const std::vector<float> placed_triangles = placed(triangles, p, 9, 3);
    const std::vector<float> placed_points = with_scaled_normals(placed(points, p, 6, 1), p.scale);
    expect_distances(*tree_checks::build_triangles(placed_triangles), placed_triangles, 9, true, placed_queries,
                     tolerance, "mesh");
    expect_distances(*tree_checks::build_points(placed_points), placed_points, 6, false, placed_queries, tolerance,
                     "cloud");
  }
}

}  // namespace
