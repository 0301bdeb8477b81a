// Whole builds through the factories, on generated and real surfaces: the BVH8 is well formed, every radius
// bounds the primitives below its node, every expansion matches the float64 moments of the primitives below
// it, two builds of one input agree bit for bit, and inputs without usable coordinates still finish (those with
// NaN or infinite coordinates, which the factories refuse, through the build's stages alone).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "backend_test_access.h"
#include "forms.h"
#include "geometry.h"
#include "korvex_cuda.h"
#include "reference/loaders.h"
#include "reference/meshes.h"
#include "reference/random_surfaces.h"
#include "tree_checks.h"

namespace {

using reference::random_points;
using reference::random_triangles;
using tree_checks::HostTree;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Surface {
  std::string name;
  std::vector<float> rows;  // N x 9 triangle floats or N x 6 point floats
  bool triangles;
};

HostTree build_and_download(const Surface& surface) {
  if (surface.triangles) return tree_checks::download_tree(*tree_checks::build_triangles(surface.rows));
  return tree_checks::download_tree(*tree_checks::build_points(surface.rows));
}

// The build's stages alone, past the factories' refusal of NaN and infinite coordinates.
HostTree build_stages_and_download(const Surface& surface) {
  using Access = KorvexBackendTestAccess;
  if (surface.triangles) {
    const reference::DeviceCopy<float> rows(surface.rows);
    KorvexBackend<Triangle> backend(surface.rows.size() / 9, 0);
    Access::build_triangles(backend, rows.get(), korvex::selected_build_forms());
    return tree_checks::download_tree(backend);
  }
  const std::size_t n = surface.rows.size() / 6;
  std::vector<float> positions, normals;
  for (std::size_t i = 0; i < n; ++i) {
    positions.insert(positions.end(), &surface.rows[6 * i], &surface.rows[6 * i + 3]);
    normals.insert(normals.end(), &surface.rows[6 * i + 3], &surface.rows[6 * i + 6]);
  }
  const reference::DeviceCopy<float> device_positions(positions), device_normals(normals);
  KorvexBackend<PointNormal> backend(n, 0);
  Access::build_points(backend, device_positions.get(), device_normals.get(), korvex::selected_build_forms());
  return tree_checks::download_tree(backend);
}

void expect_invariants(const Surface& surface) {
  const HostTree tree = build_and_download(surface);
  tree_checks::expect_valid_structure(tree, surface.name);
  if (surface.triangles) {
    tree_checks::expect_radii_bound_primitives<Triangle>(tree, surface.name);
  } else {
    tree_checks::expect_radii_bound_primitives<PointNormal>(tree, surface.name);
  }
  tree_checks::expect_expansions_match_moments(tree, surface.name);
}

TEST(BuildInvariants, GeneratedSurfaces) {
  const Surface surfaces[] = {
      {"one triangle", random_triangles(1, 1, 1.0f), true},
      {"32 triangles (one full cluster)", random_triangles(32, 2, 1.0f), true},
      {"33 triangles", random_triangles(33, 3, 1.0f), true},
      {"random soup of 20000", random_triangles(20000, 4, 5.0f), true},
      {"sphere", reference::triangle_rows(reference::sphere(2.0, 40, 60)), true},
      {"torus", reference::triangle_rows(reference::torus(3.0, 1.0, 64, 24)), true},
      {"open hemisphere", reference::triangle_rows(reference::hemisphere(1.0, 30, 40)), true},
      {"one point", random_points(1, 5), false},
      {"257 points", random_points(257, 6), false},
      {"random cloud of 30000", random_points(30000, 7), false},
      {"sphere points", reference::sphere_points(1.5, 9000), false},
  };
  for (const Surface& surface : surfaces) expect_invariants(surface);
}

std::optional<Surface> load_surface(const std::string& relative) {
  const std::string path = reference::test_data_path(relative);
  if (relative.ends_with(".xyz")) {
    auto rows = reference::load_xyz(path);
    if (!rows) return std::nullopt;
    return Surface{relative, *rows, false};
  }
  auto mesh = reference::load_off(path);
  if (!mesh) return std::nullopt;
  return Surface{relative, reference::triangle_rows(*mesh), true};
}

TEST(BuildInvariants, RealMeshesAndPointClouds) {
  for (const char* relative :
       {"meshes/elephant.off", "meshes/fandisk.off", "meshes/armadillo.off", "points_3/sphere_20k_normal.xyz"}) {
    const std::optional<Surface> surface = load_surface(relative);
    if (!surface) GTEST_SKIP() << reference::missing_data_message(reference::test_data_path(relative));
    expect_invariants(*surface);
  }
}

TEST(BuildInvariants, TwoBuildsOfOneInputAreBitIdentical) {
  std::vector<Surface> surfaces = {{"random soup", random_triangles(50000, 8, 3.0f), true},
                                   {"random cloud", random_points(40000, 9), false}};
  if (std::optional<Surface> elephant = load_surface("meshes/elephant.off")) surfaces.push_back(*elephant);
  for (const Surface& surface : surfaces) {
    const HostTree first = build_and_download(surface);
    const HostTree second = build_and_download(surface);
    if (!surface.name.ends_with(".off")) {
      ASSERT_GT(first.node_count, 128u) << surface.name << " must exercise the global radius path";
    }
    tree_checks::expect_identical_trees(first, second, surface.name);
  }
}

// Fails instead of hanging when a build does not finish.
void build_with_deadline(const Surface& surface, HostTree (*build_and_download)(const Surface&)) {
  auto build = std::async(std::launch::async, [&] { return build_and_download(surface); });
  if (build.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << surface.name << ": the build did not finish";
    std::_Exit(1);
  }
  tree_checks::expect_valid_structure(build.get(), surface.name);
}

TEST(BuildInvariants, InputsWithoutUsableCoordinatesFinishBuilding) {
  auto with = [](std::vector<float> rows, std::size_t every, float value) {
    for (std::size_t i = 0; i < rows.size(); i += every) rows[i] = value;
    return rows;
  };
  const std::vector<float> soup = random_triangles(3000, 10, 2.0f);
  const std::vector<float> cloud = random_points(3000, 11);
  const Surface not_finite[] = {
      {"NaN coordinates in some triangles", with(soup, 7, kNaN), true},
      {"every coordinate NaN", with(soup, 1, kNaN), true},
      {"infinite coordinates", with(soup, 5, kInf), true},
      {"NaN points", with(cloud, 6, kNaN), false},
  };
  for (const Surface& surface : not_finite) build_with_deadline(surface, build_stages_and_download);
  const Surface beyond_binary16[] = {
      {"coordinates beyond binary16 range", with(soup, 4, 70000.0f), true},
      {"all coordinates beyond binary16 range", with(soup, 1, -1e30f), true},
      {"points beyond binary16 range", with(cloud, 3, 1e6f), false},
  };
  for (const Surface& surface : beyond_binary16) build_with_deadline(surface, build_and_download);
}

}  // namespace
