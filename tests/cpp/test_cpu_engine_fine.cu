// The native approximation (the CPU build's default compute) against the kernels' approximation, which the
// one-lane walk of the specified terms reproduces bit for bit: at every beta of the accuracy table its mean and
// maximum errors against brute_force are no larger, on generated and real closed meshes, open meshes and soups,
// point clouds (with the smoothing of a small and a large epsilon) and a mesh and a cloud far from unit size;
// its results do not depend on the order of the queries; and its float32 expansion value is the second-order
// formula.
#include <cpu_device/float_mode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cpu_engine/float_expansion.h"
#include "cpu_engine/native_engine.h"
#include "device_buffer.h"
#include "kernels/traversal.h"
#include "kernels/traversal_rules.h"
#include "korvex_cuda.h"
#include "reference/device_copy.h"
#include "reference/loaders.h"
#include "reference/meshes.h"
#include "test_query_support.h"
#include "tree_checks.h"

namespace {

using korvex::cpu_engine::EngineForm;
using query_support::ErrorStats;
using reference::DeviceCopy;

// ---- the expansion value ----

/// The second-order value written as tensor contractions in double: S(a, b, k) from the pair storage.
double reference_expansion_value(TailorCoefficients const& c, Vec3 const& center, Vec3 const& q) {
  const double r[3] = {double(center.x) - q.x, double(center.y) - q.y, double(center.z) - q.z};
  const double length = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
  const double u[3] = {r[0] / length, r[1] / length, r[2] / length};
  const double z[3] = {c.zero_order.x, c.zero_order.y, c.zero_order.z};
  const auto f = [&](int a, int b) { return double(c.first_order.m[3 * a + b]); };
  const auto s = [&](int a, int b, int k) { return double(c.second_order.m[3 * offset_pair_index(a, b) + k]); };
  double zero = 0, trace = 0, form = 0, cubic = 0, bu = 0, eu = 0;
  for (int a = 0; a < 3; ++a) {
    zero += z[a] * u[a];
    trace += f(a, a);
    for (int b = 0; b < 3; ++b) {
      form += u[a] * f(a, b) * u[b];
      bu += u[a] * s(a, b, b);
      eu += u[b] * s(a, a, b);
      for (int k = 0; k < 3; ++k) cubic += s(a, b, k) * u[a] * u[b] * u[k];
    }
  }
  const double g = 1.0 / length;
  return (g * g * zero + g * g * g * (trace - 3 * form) + g * g * g * g * (15 * cubic - 6 * bu - 3 * eu)) /
         (4 * std::numbers::pi);
}

TEST(FineExpansion, ValueIsTheSecondOrderFormulaOfTheKernels) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (int trial = 0; trial < 300; ++trial) {
    TailorCoefficients c;
    c.zero_order = {unit(rng), unit(rng), unit(rng)};
    for (float& f : c.first_order.m) f = 0.3f * unit(rng);
    for (float& s : c.second_order.m) s = 0.1f * unit(rng);
    // Coefficients the kernels store exactly, so that both formulas see the same expansion.
    TailorCoefficientsF16 stored;
    stored.zero_order = c.zero_order;
    stored.first_order = c.first_order;
    stored.second_order = c.second_order;
    c = TailorCoefficients::from_f16(stored);
    const Vec3 center{unit(rng), unit(rng), unit(rng)};
    const Vec3 q{3.0f * unit(rng), 3.0f * unit(rng), 3.0f * unit(rng)};
    const double exact = reference_expansion_value(c, center, q);
    // Magnitude of the three orders' terms, which bounds the cancellation.
    const double g = 1.0 / (center - q).length();
    const double scale = 0.08 * (g * g * 1.8 + g * g * g * 10.8 + g * g * g * g * 40.0);
    const float mine = korvex::cpu_engine::expansion_term(korvex::cpu_engine::compact_expansion(c), center, q);
    EXPECT_NEAR(mine, exact, 1e-5 * scale) << "trial " << trial;
    EXPECT_NEAR(korvex::traversal_rules::expansion_term(q, center, stored), exact, 2e-2 * scale) << "trial " << trial;
  }
}

// ---- the accuracy table against the kernels ----

/// The kernels' approximation (the one-lane walk of the specified terms, their bits) or the native one.
enum class Approximation { kernels, fine, fine_portable };

/// compute's traversal on `backend`: the queries mapped into the build's frame as compute maps them, processed
/// in `order`, epsilon mapped into the frame.
template <class T>
std::vector<float> traverse(KorvexBackend<T> const& backend, std::vector<float> const& queries,
                            std::vector<unsigned> const& order, float beta, float epsilon, Approximation approximation) {
  const auto q = static_cast<unsigned>(queries.size() / 3);
  const DeviceCopy<float> user_queries(queries);
  const DeviceBuffer<Vec3> device_queries =
      backend.queries_in_frame(reinterpret_cast<const Vec3*>(user_queries.get()), q, 0);
  const DeviceCopy<unsigned> device_order(order);
  const DeviceCopy<float> out(q, 0xFF);
  const DeviceCopy<unsigned> work_counter(1, 0);
  const ComputeWindingNumbersParams<T> params =
      backend.traversal_params(device_queries.get(), device_order.get(), q, out.get(), work_counter.get(), beta,
                               backend.epsilon_in_frame(epsilon));
  if (approximation == Approximation::kernels) {
    korvex::cpu_engine::compute_winding_numbers(params, 0);
  } else {
    korvex::cpu_engine::compute_fine_winding_numbers(
        params, 0, approximation == Approximation::fine ? EngineForm::fastest : EngineForm::portable);
  }
  return out.download();
}

template <class T>
std::vector<float> traverse(KorvexBackend<T> const& backend, std::vector<float> const& queries, float beta,
                            float epsilon, Approximation approximation) {
  std::vector<unsigned> order(queries.size() / 3);
  std::iota(order.begin(), order.end(), 0u);
  return traverse(backend, queries, order, beta, epsilon, approximation);
}

/// A surface of the table and the epsilon its queries use (the module's default, 0.004, unless given).
struct Surface {
  std::string name;
  bool triangles;
  std::vector<float> rows;
  float epsilon = 0.004f;
};

constexpr float kTableBetas[] = {1.0f, 1.5f, 2.0f, 2.3f, 3.0f, 4.0f};

/// Uniform queries in the box padded by 10 % per side, then queries near the surface.
std::vector<float> table_queries(Surface const& surface, unsigned uniform, unsigned near) {
  query_support::Bounds box =
      query_support::bounds_of(surface.rows, surface.triangles ? 9 : 6, surface.triangles ? 3 : 1);
  const float size = query_support::diagonal(box);
  for (int k = 0; k < 3; ++k) box.lo[k] -= 0.1f * size, box.hi[k] += 0.1f * size;
  std::vector<float> queries = query_support::uniform_queries(box, uniform, 31);
  const std::vector<float> close = query_support::near_surface_queries(surface.rows, surface.triangles, size, near, 32);
  queries.insert(queries.end(), close.begin(), close.end());
  return queries;
}

ErrorStats stats(std::vector<float> const& values, std::vector<float> const& exact, std::size_t begin,
                 std::size_t end) {
  return query_support::error_stats(std::vector<float>(values.begin() + begin, values.begin() + end),
                                    std::vector<float>(exact.begin() + begin, exact.begin() + end));
}

/// At every beta of the table, on uniform and on near-surface queries, the native approximation's mean and
/// maximum errors against brute_force are no larger than the kernels'; prints the table.
template <class T>
void expect_no_larger_errors(KorvexBackend<T> const& backend, Surface const& surface) {
  SCOPED_TRACE(surface.name);
  constexpr unsigned kUniform = 1000, kNear = 500;
  const std::vector<float> queries = table_queries(surface, kUniform, kNear);
  const std::vector<float> exact = query_support::brute_force(backend, queries, surface.epsilon);
  std::printf("%-30s N = %zu\n  beta   uniform mean / max (kernels)                near mean / max (kernels)\n",
              surface.name.c_str(), backend.point_count());
  for (const float beta : kTableBetas) {
    const std::vector<float> kernels = traverse(backend, queries, beta, surface.epsilon, Approximation::kernels);
    const std::vector<float> fine = traverse(backend, queries, beta, surface.epsilon, Approximation::fine);
    const std::size_t bounds[3] = {0, kUniform, kUniform + kNear};
    ErrorStats mine[2], theirs[2];
    for (int set = 0; set < 2; ++set) {
      mine[set] = stats(fine, exact, bounds[set], bounds[set + 1]);
      theirs[set] = stats(kernels, exact, bounds[set], bounds[set + 1]);
      const char* name = set == 0 ? "uniform" : "near-surface";
      EXPECT_LE(mine[set].mean, theirs[set].mean) << name << " mean, beta " << beta;
      EXPECT_LE(mine[set].max, theirs[set].max) << name << " max, beta " << beta;
    }
    std::printf("  %-4.1f   %.2e / %.2e (%.2e / %.2e)    %.2e / %.2e (%.2e / %.2e)\n", beta, mine[0].mean,
                mine[0].max, theirs[0].mean, theirs[0].max, mine[1].mean, mine[1].max, theirs[1].mean, theirs[1].max);
  }
}

void expect_no_larger_errors(Surface const& surface) {
  if (surface.triangles) {
    expect_no_larger_errors(*tree_checks::build_triangles(surface.rows), surface);
  } else {
    expect_no_larger_errors(*tree_checks::build_points(surface.rows), surface);
  }
}

std::optional<std::vector<float>> real_mesh(std::string const& name) {
  const auto mesh = reference::load_off(reference::test_data_path("meshes/" + name + ".off"));
  if (!mesh) return std::nullopt;
  return reference::triangle_rows(*mesh);
}

/// One point per triangle at its centroid, with the triangle's area-weighted normal.
std::vector<float> centroid_points(std::vector<float> const& triangles) {
  std::vector<float> rows;
  for (std::size_t t = 0; t < triangles.size(); t += 9) {
    const float* v = &triangles[t];
    const Vec3 p0{v[0], v[1], v[2]}, p1{v[3], v[4], v[5]}, p2{v[6], v[7], v[8]};
    const Vec3 c = ((p0 + p1) + p2) / 3.0f;
    const Vec3 n = Vec3::cross(p1 - p0, p2 - p0) * 0.5f;
    rows.insert(rows.end(), {c.x, c.y, c.z, n.x, n.y, n.z});
  }
  return rows;
}

/// The rows with every `period`-th triangle removed (a mesh with holes) or, with `flip`, turned over (a soup
/// of inconsistently oriented faces).
std::vector<float> damaged(std::vector<float> const& triangles, std::size_t period, bool flip) {
  std::vector<float> rows;
  for (std::size_t t = 0; t < triangles.size() / 9; ++t) {
    const float* v = &triangles[9 * t];
    if (t % period != 0) {
      rows.insert(rows.end(), v, v + 9);
    } else if (flip) {
      rows.insert(rows.end(), {v[0], v[1], v[2], v[6], v[7], v[8], v[3], v[4], v[5]});
    }
  }
  return rows;
}

/// Rows with their positions scaled and moved (point rows' normals, areas, scaled by scale²).
std::vector<float> placed(std::vector<float> rows, bool triangles, float scale, float offset) {
  const std::size_t stride = triangles ? 9 : 6;
  for (std::size_t r = 0; r < rows.size(); r += stride) {
    for (std::size_t k = 0; k < stride; ++k) {
      const bool position = triangles || k < 3;
      rows[r + k] = position ? rows[r + k] * scale + offset : rows[r + k] * (scale * scale);
    }
  }
  return rows;
}

TEST(FineApproximation, GeneratedSurfacesHaveNoLargerErrorsThanTheKernels) {
  expect_no_larger_errors({"sphere, 5k triangles", true, reference::triangle_rows(reference::sphere(1.0, 40, 64))});
  expect_no_larger_errors({"cube, 5k triangles", true, reference::triangle_rows(reference::cube(-0.5f, 0.7f, 20))});
  expect_no_larger_errors(
      {"hemisphere (open)", true, reference::triangle_rows(reference::hemisphere(1.0, 30, 64))});
  expect_no_larger_errors({"sphere, 5k points", false, reference::sphere_points(1.0, 5000)});
  expect_no_larger_errors({"sphere, 5k points, epsilon 0.02", false, reference::sphere_points(1.0, 5000), 0.02f});
}

TEST(FineApproximation, RealSurfacesHaveNoLargerErrorsThanTheKernels) {
  for (const char* name : {"elephant", "fandisk", "camel", "armadillo", "bunny00"}) {
    const std::optional<std::vector<float>> rows = real_mesh(name);
    if (!rows) GTEST_SKIP() << reference::missing_data_message(std::string("meshes/") + name + ".off");
    expect_no_larger_errors({name, true, *rows});
  }
  const std::optional<std::vector<float>> armadillo = real_mesh("armadillo");
  expect_no_larger_errors({"armadillo, every 9th face removed", true, damaged(*armadillo, 9, false)});
  expect_no_larger_errors({"armadillo, every 10th face flipped", true, damaged(*armadillo, 10, true)});
  const std::vector<float> points = centroid_points(*armadillo);
  expect_no_larger_errors({"armadillo points", false, points});
  expect_no_larger_errors({"armadillo points, epsilon 0.5", false, points, 0.5f});
  auto cloud = reference::load_xyz(reference::test_data_path("points_3/sphere_20k_normal.xyz"));
  if (!cloud) GTEST_SKIP() << reference::missing_data_message("points_3/sphere_20k_normal.xyz");
  const float area = static_cast<float>(4 * std::numbers::pi / (cloud->size() / 6));  // unit normals in the file
  for (std::size_t p = 0; p < cloud->size(); p += 6) {
    for (int k = 3; k < 6; ++k) (*cloud)[p + k] *= area;
  }
  expect_no_larger_errors({"sphere_20k_normal.xyz", false, *cloud});
}

TEST(FineApproximation, PlacedSurfacesHaveNoLargerErrorsThanTheKernels) {
  const std::optional<std::vector<float>> elephant = real_mesh("elephant");
  if (!elephant) GTEST_SKIP() << reference::missing_data_message("meshes/elephant.off");
  const std::vector<float> points = centroid_points(*elephant);
  for (const auto& [scale, offset] : {std::pair{1e-6f, 0.0f}, {1000.0f, 1e5f}, {1.0f, -1000.0f}}) {
    const std::string where = " x " + std::to_string(scale) + " at " + std::to_string(offset);
    expect_no_larger_errors({"elephant" + where, true, placed(*elephant, true, scale, offset)});
    expect_no_larger_errors({"elephant points" + where, false, placed(points, false, scale, offset), 0.004f * scale});
  }
}

/// Within 2·epsilon of a point the kernel is smoothed and no expansion holds: a query there takes the exact
/// terms of every part, cluster and node that reaches it, at any beta. Two clusters of 32 coincident points
/// (radius 0, so only the reach keeps them exact) ten units apart; queries near the first, within 2·epsilon.
TEST(FineApproximation, PointsWithinTwoEpsilonOfAQueryAreNeverApproximated) {
  constexpr float kEpsilon = 0.1f;
  std::vector<float> rows;
  for (const float x : {0.0f, 10.0f}) {
    for (int i = 0; i < 32; ++i) rows.insert(rows.end(), {x, 0.0f, 0.0f, 0.0f, 0.0f, 1e-3f});
  }
  const auto backend = tree_checks::build_points(rows);
  std::vector<float> queries;
  for (const float distance : {0.5f * kEpsilon, 1.5f * kEpsilon, 1.99f * kEpsilon}) {
    queries.insert(queries.end(), {0.0f, 0.0f, distance});
    queries.insert(queries.end(), {0.6f * distance, 0.0f, 0.8f * distance});
  }
  const std::vector<float> exact = query_support::brute_force(*backend, queries, kEpsilon);
  for (const float beta : {0.0f, 1.0f, 2.0f}) {
    for (const Approximation form : {Approximation::fine, Approximation::fine_portable}) {
      const std::vector<float> fine = traverse(*backend, queries, beta, kEpsilon, form);
      for (std::size_t i = 0; i < exact.size(); ++i) {
        EXPECT_NEAR(fine[i], exact[i], 1e-5 * std::abs(exact[i])) << "query " << i << ", beta " << beta;
      }
    }
  }
}

// ---- determinism ----

/// The same bits whatever the order of the queries (in order, reversed, shuffled), in both forms.
TEST(FineApproximation, ResultsDoNotDependOnTheQueryOrder) {
  const std::optional<std::vector<float>> camel = real_mesh("camel");
  if (!camel) GTEST_SKIP() << reference::missing_data_message("meshes/camel.off");
  const Surface surfaces[] = {{"camel", true, *camel}, {"camel points", false, centroid_points(*camel), 0.01f}};
  for (Surface const& surface : surfaces) {
    const std::vector<float> queries = table_queries(surface, 2000, 2000);
    const auto q = static_cast<unsigned>(queries.size() / 3);
    std::vector<unsigned> order(q), reversed(q), shuffled(q);
    std::iota(order.begin(), order.end(), 0u);
    std::iota(reversed.rbegin(), reversed.rend(), 0u);
    std::iota(shuffled.begin(), shuffled.end(), 0u);
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    const auto check = [&](auto const& backend) {
      for (const Approximation form : {Approximation::fine, Approximation::fine_portable}) {
        const std::vector<float> first = traverse(backend, queries, order, 2.0f, surface.epsilon, form);
        for (auto const* other : {&reversed, &shuffled}) {
          query_support::expect_same_bits(traverse(backend, queries, *other, 2.0f, surface.epsilon, form), first,
                                          surface.name);
        }
      }
    };
    if (surface.triangles) {
      check(*tree_checks::build_triangles(surface.rows));
    } else {
      check(*tree_checks::build_points(surface.rows));
    }
  }
}

}  // namespace
