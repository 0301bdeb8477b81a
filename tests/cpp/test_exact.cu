// Exact winding numbers by ray crossings plus the boundary term: exact integers on closed surfaces (also
// with rays through vertices and edges of axis-aligned ones), agreement with a float64 solid-angle sum on
// open surfaces and soups, invariance under the ray's direction, continuity across grazing rays, finite values
// on the surface, the boundary edges of small fixtures, tree culling against a linear scan, and the kernel
// against the native path.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "exact_test_support.h"
#include "kernels/exact_query.h"
#include "korvex_cuda.h"
#include "reference/device_copy.h"
#include "reference/loaders.h"
#include "reference/meshes.h"
#include "reference/winding_reference.h"
#include "test_query_support.h"

namespace {

using exact_support::build;
using exact_support::Engine;
using exact_support::engine_name;
using exact_support::exact_by;
using exact_support::exact_entry_point;
using exact_support::kEngines;
using exact_support::lattice;
using exact_support::steps;
using exact_support::surface_of;
using reference::DeviceCopy;

reference::Mesh octahedron() {
  reference::Mesh mesh;
  mesh.vertices = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  mesh.faces = {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4}, {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}};
  return mesh;
}

/// Signed distance class of a lattice query to a closed convex fixture: inside (1), outside (0), or on the
/// surface (-1, no exact value expected).
using Classifier = int (*)(float x, float y, float z);

int in_cube(float x, float y, float z) {
  const float m = std::max({std::fabs(x), std::fabs(y), std::fabs(z)});
  return m < 1.0f ? 1 : (m > 1.0f ? 0 : -1);
}

int in_octahedron(float x, float y, float z) {
  const float s = std::fabs(x) + std::fabs(y) + std::fabs(z);
  return s < 1.0f ? 1 : (s > 1.0f ? 0 : -1);
}

// Host linear scan with the same predicates along the ray `direction`: every triangle's crossing plus every
// boundary edge's fan (at the real coordinates, with the grid's branch).
std::vector<float> linear_scan(KorvexBackend<Triangle> const& backend, std::vector<float> const& queries,
                               int direction) {
  const ExactSurface surface = surface_of(backend);
  std::vector<GridTriangle> triangles(backend.point_count());
  std::vector<BoundaryEdge> edges(surface.edge_count);
  EXPECT_EQ(cudaMemcpy(triangles.data(), surface.triangles.get(), triangles.size() * sizeof(GridTriangle),
                       cudaMemcpyDeviceToHost),
            cudaSuccess);
  if (!edges.empty()) {
    EXPECT_EQ(cudaMemcpy(edges.data(), surface.edges.get(), edges.size() * sizeof(BoundaryEdge),
                         cudaMemcpyDeviceToHost),
              cudaSuccess);
  }
  const DeviceCopy<float> points(queries);
  const DeviceBuffer<Vec3> placed =
      backend.queries_in_frame(reinterpret_cast<const Vec3*>(points.get()), queries.size() / 3, nullptr);
  std::vector<Vec3> in_frame(queries.size() / 3);
  EXPECT_EQ(cudaMemcpy(in_frame.data(), placed.get(), in_frame.size() * sizeof(Vec3), cudaMemcpyDeviceToHost),
            cudaSuccess);
  std::vector<float> values;
  for (Vec3 const& q : in_frame) {
    const GridPoint g = surface.grid.snap_query(q);
    values.push_back(with_ray_direction(direction, [&](auto d) {
      int crossings = 0;
      for (GridTriangle const& t : triangles) crossings += triangle_crossing<decltype(d)::value>(t, g);
      double half_angles = 0.0;
      for (BoundaryEdge const& e : edges) {
        half_angles += consistent_edge_half_angle<decltype(d)::value>(e, g, RealPoint{q.x, q.y, q.z},
                                                                      1.0 / surface.grid.scale);
      }
      return exact_winding_number(crossings, half_angles, true);
    }));
  }
  return values;
}

void expect_near_reference(std::vector<float> const& values, std::vector<double> const& expected, double tolerance,
                           std::string const& what) {
  ASSERT_EQ(values.size(), expected.size());
  double worst = 0.0;
  std::size_t worst_index = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double error = std::fabs(double(values[i]) - expected[i]);
    if (!(error <= worst)) worst = error, worst_index = i;
  }
  EXPECT_LE(worst, tolerance) << what << ": query " << worst_index << " gives " << values[worst_index]
                              << ", the float64 sum " << expected[worst_index];
}

/// Queries uniformly in [-1.5, 1.5]^3, without those within `band` of the surface as `distance` measures it.
template <class Distance>
std::vector<float> queries_off_surface(unsigned n, unsigned seed, float band, Distance distance) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.5f, 1.5f);
  std::vector<float> queries;
  while (queries.size() < 3 * n) {
    const float q[3] = {unit(rng), unit(rng), unit(rng)};
    if (distance(q[0], q[1], q[2]) > band) queries.insert(queries.end(), q, q + 3);
  }
  return queries;
}

float hemisphere_distance(float x, float y, float z) {
  const float radial = std::fabs(std::sqrt(x * x + y * y + z * z) - 1.0f);
  return z < 0.0f ? std::min(std::fabs(z) + std::max(0.0f, std::sqrt(x * x + y * y) - 1.0f), radial + 1.0f)
                  : radial;
}

float square_distance(float x, float y, float z) {
  const bool over = x >= 0.0f && x <= 1.0f && y >= 0.0f && y <= 1.0f;
  return over ? std::fabs(z) : 1.0f;
}

/// Open fixtures: a hemisphere, the unit square in z = 0, and one triangle, with their query filters.
struct OpenFixture {
  std::string name;
  std::vector<float> rows;
  float (*distance)(float, float, float);
};

std::vector<OpenFixture> open_fixtures() {
  return {
      {"hemisphere", reference::triangle_rows(reference::hemisphere(1.0, 16, 32)), hemisphere_distance},
      {"square", reference::triangle_rows(reference::square(4)), square_distance},
      {"triangle", {0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f}, square_distance},
  };
}

TEST(Exact, ClosedFixturesGiveExactIntegersWithRaysThroughVerticesAndEdges) {
  // Lattice queries at quarter steps: many rays towards -x run exactly along edges, through vertices and along
  // the face diagonals of the cube, and along the octahedron's edges.
  const std::vector<float> queries = lattice(steps(-1.5f, 1.5f, 12));
  struct Case {
    std::string name;
    std::vector<float> rows;
    Classifier classify;
  };
  const Case cases[] = {
      {"cube with shared face diagonals", reference::triangle_rows(reference::cube(-1.0f, 1.0f, 2)), in_cube},
      {"finely split cube (many clusters)", reference::triangle_rows(reference::cube(-1.0f, 1.0f, 8)), in_cube},
      {"octahedron", reference::triangle_rows(octahedron()), in_octahedron},
  };
  for (Case const& c : cases) {
    const auto backend = build(c.rows);
    EXPECT_EQ(surface_of(*backend).edge_count, 0u) << c.name;
    for (int direction = kAutomaticRay; direction < kRayDirections; ++direction) {
    for (Engine engine : kEngines) {
      const std::vector<float> values = exact_by(engine, *backend, queries, direction);
      int wrong = 0;
      for (std::size_t i = 0; i < values.size(); ++i) {
        const int expected = c.classify(queries[3 * i], queries[3 * i + 1], queries[3 * i + 2]);
        const bool right = expected < 0 ? std::isfinite(values[i]) && values[i] == std::round(values[i])
                                        : values[i] == float(expected);
        if (!right && wrong++ < 3) {
          ADD_FAILURE() << c.name << " (" << engine_name(engine) << ", ray " << direction << "): query ("
                        << queries[3 * i] << ", " << queries[3 * i + 1] << ", " << queries[3 * i + 2] << ") gives "
                        << values[i];
        }
      }
    }
    }
  }
}

TEST(Exact, RealClosedMeshGivesTheRoundedSolidAngleSumExactly) {
  const auto mesh = reference::load_off(reference::test_data_path("meshes/elephant.off"));
  if (!mesh) GTEST_SKIP() << reference::missing_data_message("meshes/elephant.off");
  const std::vector<float> rows = reference::triangle_rows(*mesh);
  const auto backend = build(rows);
  EXPECT_EQ(surface_of(*backend).edge_count, 0u);
  const query_support::Bounds box = query_support::bounds_of(rows, 9, 3);
  std::vector<float> queries = query_support::uniform_queries(box, 1000, 3);
  const std::vector<float> near =
      query_support::near_surface_queries(rows, true, query_support::diagonal(box), 1000, 4);
  queries.insert(queries.end(), near.begin(), near.end());
  const std::vector<double> expected = reference::triangle_winding_numbers(rows, queries);
  for (Engine engine : kEngines) {
    const std::vector<float> values = exact_by(engine, *backend, queries);
    for (std::size_t i = 0; i < values.size(); ++i) {
      ASSERT_NEAR(expected[i], std::round(expected[i]), 1e-3) << "the reference is not integral at query " << i;
      ASSERT_EQ(values[i], float(std::round(expected[i]))) << engine_name(engine) << ", query " << i;
    }
  }
}

TEST(Exact, OpenSurfacesAgreeWithFloat64SolidAngles) {
  for (OpenFixture const& fixture : open_fixtures()) {
    const auto backend = build(fixture.rows);
    EXPECT_GT(surface_of(*backend).edge_count, 0u) << fixture.name;
    const std::vector<float> queries = queries_off_surface(500, 7, 0.01f, fixture.distance);
    const std::vector<double> expected = reference::triangle_winding_numbers(fixture.rows, queries);
    for (Engine engine : kEngines) {
      expect_near_reference(exact_by(engine, *backend, queries), expected, 2e-6,
                            fixture.name + " (" + engine_name(engine) + ")");
    }
  }
}

TEST(Exact, InconsistentlyOrientedNonManifoldSoupsAgreeWithFloat64SolidAngles) {
  // Triangles on a small pool of shared vertices: fins, seams of flipped neighbours, self-intersections.
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
    std::uniform_int_distribution<int> pick(0, 11);
    std::vector<std::array<float, 3>> pool(12);
    for (auto& p : pool) p = {coordinate(rng), coordinate(rng), coordinate(rng)};
    std::vector<float> rows;
    for (int t = 0; t < 60; ++t) {
      const int a = pick(rng), b = pick(rng), c = pick(rng);
      if (a == b || b == c || a == c) continue;
      for (int v : {a, b, c}) rows.insert(rows.end(), pool[v].begin(), pool[v].end());
    }
    const auto backend = build(rows);
    // Uniform queries: one very close to a triangle is rare, and the tolerance allows for the grid's snapping.
    const std::vector<float> queries = query_support::uniform_queries({{-1, -1, -1}, {1, 1, 1}}, 300, seed + 100);
    const std::vector<double> expected = reference::triangle_winding_numbers(rows, queries);
    for (Engine engine : kEngines) {
      expect_near_reference(exact_by(engine, *backend, queries), expected, 1e-4,
                            "soup " + std::to_string(seed) + " (" + engine_name(engine) + ")");
    }
  }
}

TEST(Exact, BoundaryEdgesOfSmallFixturesHaveTheirMultiplicities) {
  const std::array<float, 3> o{0, 0, 0}, x{1, 0, 0}, y{0, 1, 0}, z{0, 0, 1}, w{0, -1, 0}, v{0, 0, -1};
  const auto rows_of = [](std::vector<std::array<std::array<float, 3>, 3>> const& triangles) {
    std::vector<float> rows;
    for (auto const& t : triangles) {
      for (auto const& p : t) rows.insert(rows.end(), p.begin(), p.end());
    }
    return rows;
  };
  struct Case {
    std::string name;
    std::vector<float> rows;
    std::size_t edges;
    int total_weight;
  };
  const std::array<float, 3> minus_zero{-0.0f, 0.0f, 1.0f};
  const Case cases[] = {
      {"one triangle", rows_of({{o, x, y}}), 3, 3},
      {"two triangles sharing an edge consistently", rows_of({{o, x, y}, {x, o, w}}), 4, 4},
      {"orientation seam: the shared edge counts twice", rows_of({{o, x, y}, {o, x, w}}), 5, 6},
      {"fin of three triangles (+1, +1, -1)", rows_of({{o, x, y}, {x, o, w}, {o, x, z}}), 7, 7},
      {"four triangles cancelling pairwise", rows_of({{o, x, y}, {x, o, w}, {o, x, z}, {x, o, v}}), 8, 8},
      {"-0 welds with +0 (closed tetrahedron)", rows_of({{o, y, x}, {o, x, z}, {o, minus_zero, y}, {x, y, z}}), 0, 0},
      {"closed octahedron", reference::triangle_rows(octahedron()), 0, 0},
      {"hemisphere as an unindexed soup", reference::triangle_rows(reference::hemisphere(1.0, 16, 32)), 32, 32},
  };
  for (Case const& c : cases) {
    const auto backend = build(c.rows);
    const ExactSurface surface = surface_of(*backend);
    std::vector<BoundaryEdge> edges(surface.edge_count);
    if (!edges.empty()) {
      ASSERT_EQ(cudaMemcpy(edges.data(), surface.edges.get(), edges.size() * sizeof(BoundaryEdge),
                           cudaMemcpyDeviceToHost),
                cudaSuccess);
    }
    int total = 0;
    for (BoundaryEdge const& e : edges) total += e.weight;
    EXPECT_EQ(edges.size(), c.edges) << c.name;
    EXPECT_EQ(total, c.total_weight) << c.name;
  }
}

TEST(Exact, EveryRayDirectionGivesTheSameValue) {
  // The six axis rays split the value differently into crossings and boundary term; the sums agree.
  const std::vector<float> rows = reference::triangle_rows(reference::hemisphere(1.0, 16, 32));
  const auto backend = build(rows);
  const std::vector<float> queries = queries_off_surface(300, 11, 0.01f, hemisphere_distance);
  const std::vector<double> expected = reference::triangle_winding_numbers(rows, queries);
  for (int direction = kAutomaticRay; direction < kRayDirections; ++direction) {
    for (Engine engine : kEngines) {
      expect_near_reference(exact_by(engine, *backend, queries, direction), expected, 2e-6,
                            "ray " + std::to_string(direction) + " (" + engine_name(engine) + ")");
    }
  }
}

TEST(Exact, SweepsAcrossGrazingRaysStayContinuous) {
  // One triangle in the plane x = 0, seen from 100 units along +x: the ray towards -x crosses an edge, a
  // vertex, and the hypotenuse while the query moves by 2e-9 per step. The true value is about 4e-6
  // everywhere, so any disagreement of the two terms shows as a jump of 1.
  const std::vector<float> rows{0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
  const auto backend = build(rows);
  struct Sweep {
    std::string name;
    std::array<float, 3> start;
    std::array<float, 3> step;
  };
  const Sweep sweeps[] = {
      {"across the edge y = 0", {100.0f, -1e-6f, 0.3f}, {0.0f, 2e-9f, 0.0f}},
      {"across the vertex at the origin", {100.0f, -1e-6f, -1e-6f}, {0.0f, 2e-9f, 2e-9f}},
      {"across the hypotenuse", {100.0f, 0.5f - 1e-6f, 0.5f - 1e-6f}, {0.0f, 2e-9f, 2e-9f}},
  };
  for (Sweep const& sweep : sweeps) {
    std::vector<float> queries;
    for (int i = 0; i <= 1000; ++i) {
      for (int k = 0; k < 3; ++k) queries.push_back(sweep.start[k] + float(i) * sweep.step[k]);
    }
    for (Engine engine : kEngines) {
      const std::vector<float> values = exact_by(engine, *backend, queries, 0);
      float largest_jump = 0.0f;
      for (std::size_t i = 1; i < values.size(); ++i) {
        largest_jump = std::max(largest_jump, std::fabs(values[i] - values[i - 1]));
      }
      EXPECT_LT(largest_jump, 0.1f) << sweep.name << " (" << engine_name(engine) << ")";
      EXPECT_LT(std::fabs(values.front()), 1e-4f) << sweep.name;
    }
  }
}

TEST(Exact, DegenerateQueriesAreFiniteOrMatchTheReference) {
  const std::vector<float> rows = reference::triangle_rows(reference::hemisphere(1.0, 16, 32));
  const auto backend = build(rows);
  // On the surface: vertices, edge midpoints and centroids of some triangles; the value is finite.
  std::vector<float> on_surface;
  for (std::size_t t = 0; t < rows.size(); t += 9 * 37) {
    const float* r = &rows[t];
    for (int k = 0; k < 3; ++k) on_surface.push_back(r[k]);
    for (int k = 0; k < 3; ++k) on_surface.push_back(0.5f * (r[k] + r[3 + k]));
    for (int k = 0; k < 3; ++k) on_surface.push_back((r[k] + r[3 + k] + r[6 + k]) / 3.0f);
  }
  // Rays towards -x through the boundary vertices (on the rim z = 0): the query sits on +x of a rim vertex.
  std::vector<float> through_rim;
  for (std::size_t t = 0; t < rows.size(); t += 9) {
    for (int v = 0; v < 3; ++v) {
      const float* p = &rows[t + 3 * v];
      if (p[2] != 0.0f) continue;
      for (float s : {0.25f, 2.5f}) {
        const float q[3] = {p[0] + s, p[1], p[2]};
        if (std::fabs(std::sqrt(q[0] * q[0] + q[1] * q[1]) - 1.0f) > 0.05f) through_rim.insert(through_rim.end(), q, q + 3);
      }
    }
  }
  // Far away: 1e3 to 1e9 sizes in every direction.
  std::vector<float> far;
  for (float distance : {1e3f, 1e5f, 1e7f, 1e9f}) {
    for (int k = 0; k < 3; ++k) {
      for (float sign : {-1.0f, 1.0f}) {
        float q[3] = {0.1f, 0.2f, 0.3f};
        q[k] = sign * distance;
        far.insert(far.end(), q, q + 3);
      }
    }
  }
  const std::vector<double> rim_expected = reference::triangle_winding_numbers(rows, through_rim);
  for (Engine engine : kEngines) {
    for (float value : exact_by(engine, *backend, on_surface)) EXPECT_TRUE(std::isfinite(value)) << value;
    expect_near_reference(exact_by(engine, *backend, through_rim, 0), rim_expected, 2e-6,
                          "rays through rim vertices (" + engine_name(engine) + ")");
    for (float value : exact_by(engine, *backend, far)) EXPECT_LT(std::fabs(value), 1e-5f) << engine_name(engine);
  }
  // A square in the plane y = 0 runs parallel to the rays along x and z: queries in its plane see nothing.
  std::vector<float> parallel = reference::triangle_rows(reference::square(3));
  for (std::size_t i = 0; i < parallel.size(); i += 3) std::swap(parallel[i + 1], parallel[i + 2]);
  const auto wall = build(parallel);
  const std::vector<float> in_plane{2.0f, 0.0f, 0.5f, 0.5f, 0.0f, 2.0f, -1.0f, 0.0f, 0.5f, 2.0f, 0.0f, 0.0f};
  for (int direction : {0, 1, 4, 5}) {
    for (Engine engine : kEngines) {
      for (float value : exact_by(engine, *wall, in_plane, direction)) {
        EXPECT_EQ(value, 0.0f) << engine_name(engine) << ", ray " << direction;
      }
    }
  }
}

TEST(Exact, TreeCullingEqualsALinearScanOnAdversarialBoxes) {
  // Axis-aligned cubes of many clusters: cluster and node boxes share their faces with the triangles, and the
  // lattice queries lie on those faces and on the triangles' edges and vertices.
  struct Case {
    std::string name;
    std::vector<float> rows;
  };
  std::vector<float> two_cubes = reference::triangle_rows(reference::cube(-1.0f, 0.0f, 6));
  const std::vector<float> second = reference::triangle_rows(reference::cube(0.0f, 1.0f, 6));
  two_cubes.insert(two_cubes.end(), second.begin(), second.end());
  std::vector<float> open_box = reference::triangle_rows(reference::cube(-1.0f, 1.0f, 6));
  open_box.resize(open_box.size() - 9 * 2 * 36);  // without the face x = hi
  const Case cases[] = {{"two cubes touching in x = 0", two_cubes}, {"cube without its +x face", open_box}};
  const std::vector<float> queries = lattice(steps(-1.5f, 1.5f, 18));
  for (Case const& c : cases) {
    const auto backend = build(c.rows);
    for (int direction = 0; direction < kRayDirections; ++direction) {
    const std::vector<float> scanned = linear_scan(*backend, queries, direction);
    for (Engine engine : kEngines) {
      const std::vector<float> walked = exact_by(engine, *backend, queries, direction);
      int differing = 0;
      for (std::size_t i = 0; i < walked.size(); ++i) {
        // The same crossings; the boundary term through the boundary tree within its tolerance.
        const bool same = std::fabs(walked[i] - scanned[i]) <= 1e-6f || (std::isnan(walked[i]) && std::isnan(scanned[i]));
        if (!same && differing++ < 3) {
          ADD_FAILURE() << c.name << " (" << engine_name(engine) << ", ray " << direction << "): query " << i
                        << " walks to " << walked[i] << ", the scan gives " << scanned[i];
        }
      }
    }
    }
  }
}

TEST(Exact, KernelAndNativePathAgree) {
  const auto mesh = reference::load_off(reference::test_data_path("meshes/fandisk.off"));
  if (!mesh) GTEST_SKIP() << reference::missing_data_message("meshes/fandisk.off");
  std::vector<float> rows = reference::triangle_rows(*mesh);
  rows.resize(rows.size() - 9 * 400);  // an open surface with a few hundred boundary edges
  const auto backend = build(rows);
  const query_support::Bounds box = query_support::bounds_of(rows, 9, 3);
  std::vector<float> queries = query_support::uniform_queries(box, 2000, 5);
  const std::vector<float> near =
      query_support::near_surface_queries(rows, true, query_support::diagonal(box), 2000, 6);
  queries.insert(queries.end(), near.begin(), near.end());
  for (int direction = 0; direction < kRayDirections; ++direction) {
    const std::vector<float> kernel = exact_by(Engine::Kernel, *backend, queries, direction);
    const std::vector<float> native = exact_by(Engine::Native, *backend, queries, direction);
    for (std::size_t i = 0; i < queries.size() / 3; ++i) {
      ASSERT_NEAR(kernel[i], native[i], 1e-6f) << "ray " << direction << ", query " << i;
    }
  }
}

TEST(Exact, ClosedMeshGivesExactIntegersInAnyUnitsAndPlacement) {
  const std::vector<float> unit_cube = reference::triangle_rows(reference::cube(-1.0f, 1.0f, 3));
  const std::vector<float> unit_queries = lattice(steps(-1.5f, 1.5f, 7));
  struct Placement {
    float scale;
    float offset;
  };
  for (Placement const& p : {Placement{1e-6f, 0.0f}, Placement{1e6f, 1e5f}, Placement{1.0f, 1e4f}, Placement{1e12f, 0.0f}}) {
    const auto place = [&](std::vector<float> points) {
      for (float& c : points) c = c * p.scale + p.offset;
      return points;
    };
    const auto backend = build(place(unit_cube));
    const std::vector<float> values = exact_entry_point(*backend, place(unit_queries));
    for (std::size_t i = 0; i < values.size(); ++i) {
      const int expected = in_cube(unit_queries[3 * i], unit_queries[3 * i + 1], unit_queries[3 * i + 2]);
      if (expected >= 0) {
        ASSERT_EQ(values[i], float(expected)) << "scale " << p.scale << ", offset " << p.offset << ", query " << i;
      }
    }
  }
}

TEST(Exact, EntryPoint) {
  // Through the backend: NaN queries give NaN, an empty surface 0, a closed mesh its integers, and an
  // unwelded soup (three boundary edges per triangle) the float64 sum through the method itself.
  const std::vector<float> nan_queries{NAN, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 5.0f, 0.0f, 0.0f};
  const auto cube = build(reference::triangle_rows(reference::cube(-1.0f, 1.0f, 3)));
  const std::vector<float> cube_values = exact_entry_point(*cube, nan_queries);
  EXPECT_TRUE(std::isnan(cube_values[0]));
  EXPECT_EQ(cube_values[1], 1.0f);
  EXPECT_EQ(cube_values[2], 0.0f);

  const auto empty = build({});
  for (float value : exact_entry_point(*empty, {0.0f, 0.0f, 0.0f})) EXPECT_EQ(value, 0.0f);

  std::vector<float> scattered;
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
  for (int i = 0; i < 9 * 80; ++i) scattered.push_back(coordinate(rng));
  const auto soup = build(scattered);
  const std::vector<float> queries = query_support::uniform_queries({{-1, -1, -1}, {1, 1, 1}}, 100, 10);
  expect_near_reference(exact_entry_point(*soup, queries), reference::triangle_winding_numbers(scattered, queries),
                        1e-6, "unwelded soup");

  const std::vector<float> points{0.0f, 0.0f, 0.0f};
  const std::vector<float> normals{0.0f, 0.0f, 1.0f};
  const DeviceCopy<float> device_points(points), device_normals(normals);
  const auto cloud = KorvexBackend<PointNormal>::CreateFromPoints(device_points.get(), device_normals.get(), 1, 0);
  const DeviceCopy<float> device_query(points);
  EXPECT_THROW(cloud->exact(device_query.get(), 1, 0), std::runtime_error);
}

}  // namespace
