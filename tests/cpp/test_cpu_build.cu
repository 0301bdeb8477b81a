// The native CPU forms of the build stages against the kernels on the CPU device: whole builds of real
// (indexed) meshes, point clouds and generated surfaces, once with each form, must leave the same arrays. Node
// numbering is compared where the kernel defines it (every level of the 8-wide tree within one conversion block);
// elsewhere the nodes are compared by the clusters they cover.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "backend_test_access.h"
#include "forms.h"
#include "launch_config.h"
#include "reference/device_copy.h"
#include "reference/loaders.h"
#include "reference/meshes.h"
#include "reference/random_surfaces.h"
#include "tree_checks.h"

namespace {

using reference::random_points;
using reference::random_triangles;
using tree_checks::HostTree;

struct Surface {
  std::string name;
  std::vector<float> rows;  // N x 9 triangle floats or N x 6 point floats (position, normal)
  bool triangles;
  std::optional<reference::Mesh> mesh = {};  // built from its indices when given (rows are then unused)
};

HostTree build(const Surface& surface, korvex::BuildForms const& forms) {
  using Access = KorvexBackendTestAccess;
  if (surface.mesh) {
    const reference::DeviceCopy<float> vertices(tree_checks::flatten(surface.mesh->vertices));
    const reference::DeviceCopy<unsigned> indices(tree_checks::flatten(surface.mesh->faces));
    KorvexBackend<Triangle> backend(surface.mesh->faces.size(), 0);
    Access::build_mesh(backend, vertices.get(), surface.mesh->vertices.size(), indices.get(), forms);
    return tree_checks::download_tree(backend);
  }
  if (surface.triangles) {
    const reference::DeviceCopy<float> rows(surface.rows);
    KorvexBackend<Triangle> backend(surface.rows.size() / 9, 0);
    Access::build_triangles(backend, rows.get(), forms);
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
  Access::build_points(backend, device_positions.get(), device_normals.get(), forms);
  return tree_checks::download_tree(backend);
}

// Widths of the 8-wide tree's levels (nodes are numbered level by level).
std::vector<unsigned> level_widths(const HostTree& tree) {
  std::vector<unsigned> widths;
  for (unsigned start = 0, width = tree.node_count > 0 ? 1 : 0; width > 0;) {
    widths.push_back(width);
    unsigned next = 0;
    for (unsigned n = start; n < start + width; ++n) {
      for (unsigned s = 0; s < 8; ++s) next += tree.nodes[n].getChildMeta(s) == ChildType::Internal ? 1 : 0;
    }
    start += width;
    width = next;
  }
  return widths;
}

void expect_same_numbering(const HostTree& native, const HostTree& kernel) {
  ASSERT_EQ(native.node_count, kernel.node_count);
  if (native.node_count == 0) return;  // a single cluster
  EXPECT_EQ(std::memcmp(native.nodes.data(), kernel.nodes.data(), native.node_count * sizeof(BVH8Node)), 0);
  EXPECT_EQ(
      std::memcmp(native.leaf_pointers.data(), kernel.leaf_pointers.data(), native.node_count * sizeof(LeafPointers)),
      0);
  for (unsigned n = 0; n < native.node_count; ++n) {
    EXPECT_EQ(tree_checks::expansion_bytes(native.internal_coefficients[n]),
              tree_checks::expansion_bytes(kernel.internal_coefficients[n]))
        << "node " << n;
  }
}

void expect_forms_agree(const Surface& surface) {
  SCOPED_TRACE(surface.name);
  const HostTree native = build(surface, korvex::native_build_forms());
  const HostTree kernel = build(surface, korvex::kernel_build_forms());
  tree_checks::expect_identical_trees(native, kernel, surface.name);
  const std::vector<unsigned> widths = level_widths(kernel);
  if (std::all_of(widths.begin(), widths.end(), [](unsigned w) { return w <= korvex::kConversionBlockSize; })) {
    expect_same_numbering(native, kernel);
  }
}

// Every third triangle without area: its corners coincide, or lie on one line.
std::vector<float> with_degenerate_triangles(std::vector<float> rows) {
  for (std::size_t t = 0; t < rows.size() / 9; t += 3) {
    float* p = &rows[9 * t];
    for (int k = 0; k < 3; ++k) {
      p[3 + k] = t % 2 == 0 ? p[k] : p[k] + 0.01f;
      p[6 + k] = t % 2 == 0 ? p[k] : p[k] + 0.02f;
    }
  }
  return rows;
}

// `count` copies of one primitive's row.
std::vector<float> repeated(std::vector<float> const& row, std::size_t count) {
  std::vector<float> rows;
  for (std::size_t i = 0; i < count; ++i) rows.insert(rows.end(), row.begin(), row.end());
  return rows;
}

// Some coordinates NaN or infinite: the build must still agree on whatever it makes of them.
std::vector<float> with_unusable_coordinates(std::vector<float> rows, std::size_t components) {
  for (std::size_t i = 0; i < rows.size() / components; i += 7) {
    rows[components * i + i % components] =
        i % 2 == 0 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  }
  return rows;
}

TEST(CpuBuild, GeneratedSurfacesMatchTheKernels) {
  const std::vector<Surface> surfaces = {
      {"one triangle", random_triangles(1, 1, 1.0f), true},
      {"one cluster of triangles", random_triangles(32, 2, 1.0f), true},
      {"one cluster and one triangle", random_triangles(33, 3, 1.0f), true},
      {"1000 triangles", random_triangles(1000, 4, 1.0f), true},
      {"degenerate triangles", with_degenerate_triangles(random_triangles(2000, 5, 1.0f)), true},
      {"one triangle repeated", repeated(random_triangles(1, 6, 1.0f), 3000), true},
      {"triangles with NaN and infinite corners", with_unusable_coordinates(random_triangles(500, 7, 1.0f), 9), true},
      {"200k triangles (levels wider than a block)", random_triangles(200000, 8, 1.0f), true},
      {"one point", random_points(1, 9), false},
      {"one cluster of points", random_points(32, 10), false},
      {"one cluster and one point", random_points(33, 11), false},
      {"point cloud", random_points(20000, 12), false},
      {"one point repeated", repeated(random_points(1, 13), 5000), false},
      {"points without normals", repeated({0.5f, -0.25f, 2.0f, 0.0f, 0.0f, 0.0f}, 100), false},
      {"points with NaN and infinite coordinates", with_unusable_coordinates(random_points(700, 14), 6), false},
  };
  for (const Surface& surface : surfaces) expect_forms_agree(surface);
}

TEST(CpuBuild, RealSurfacesMatchTheKernels) {
  std::vector<Surface> surfaces;
  for (const char* name : {"elephant", "fandisk", "camel", "armadillo"}) {
    const std::string path = std::string("meshes/") + name + ".off";
    const std::optional<reference::Mesh> mesh = reference::load_off(reference::test_data_path(path));
    if (mesh) surfaces.push_back({path, {}, true, mesh});
  }
  const std::string cloud = "points_3/sphere_20k_normal.xyz";
  if (const auto points = reference::load_xyz(reference::test_data_path(cloud))) {
    surfaces.push_back({cloud, *points, false});
  }
  if (surfaces.empty()) GTEST_SKIP() << reference::missing_data_message("meshes/ and points_3/");
  for (const Surface& surface : surfaces) expect_forms_agree(surface);
}

}  // namespace
