// Accuracy of compute against brute_force on real data (Debian's libcgal-demo, extracted by
// scripts/fetch_test_data.sh): the elephant mesh and a point cloud of 20k points on a sphere.
#include <gtest/gtest.h>

#include <cstddef>
#include <numbers>
#include <optional>

#include "reference/loaders.h"
#include "reference/meshes.h"
#include "test_query_support.h"

namespace {

using query_support::check_accuracy;
using query_support::Surface;

std::optional<Surface> elephant() {
  const auto mesh = reference::load_off(reference::test_data_path("meshes/elephant.off"));
  if (!mesh) return std::nullopt;
  return Surface{"elephant.off", true, reference::triangle_rows(*mesh)};
}

std::optional<Surface> sphere_20k() {
  auto points = reference::load_xyz(reference::test_data_path("points_3/sphere_20k_normal.xyz"));
  if (!points) return std::nullopt;
  const float area = static_cast<float>(4 * std::numbers::pi / (points->size() / 6));  // unit normals in the file
  for (std::size_t p = 0; p < points->size(); p += 6) {
    for (int k = 3; k < 6; ++k) (*points)[p + k] *= area;
  }
  return Surface{"sphere_20k_normal.xyz", false, *points};
}

TEST(QueryAccuracy, RealClosedSurfacesAgreeWithBruteForce) {
  const std::optional<Surface> mesh = elephant();
  const std::optional<Surface> cloud = sphere_20k();
  if (!mesh || !cloud) {
    GTEST_SKIP() << reference::missing_data_message("meshes/elephant.off, points_3/sphere_20k_normal.xyz");
  }
  check_accuracy(*mesh);
  check_accuracy(*cloud);
}

}  // namespace
