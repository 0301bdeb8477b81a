// The backend object and its factories: trace lines, the not-implemented members, empty surfaces, refused
// counts, coordinates that are not finite, the mesh index check and its message, and the equivalence of a mesh with its
// triangle soup.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend_test_access.h"
#include "geometry.h"
#include "korvex_cuda.h"
#include "reference/device_copy.h"
#include "reference/meshes.h"
#include "tree_checks.h"

namespace {

using reference::DeviceCopy;

// The message of the std::runtime_error that `call` raises ("" when it raises none).
std::string runtime_error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "";
}

struct MeshOnDevice {
  DeviceCopy<float> vertices;
  DeviceCopy<unsigned> indices;
  std::size_t vertex_count, triangle_count;

  explicit MeshOnDevice(const reference::Mesh& mesh)
      : vertices(tree_checks::flatten(mesh.vertices)),
        indices(tree_checks::flatten(mesh.faces)),
        vertex_count(mesh.vertices.size()),
        triangle_count(mesh.faces.size()) {}

  std::unique_ptr<KorvexBackend<Triangle>> build() const {
    return KorvexBackend<Triangle>::CreateFromMesh(vertices.get(), vertex_count, indices.get(), triangle_count, 0);
  }
};

TEST(Backend, FactoriesWriteTheirTraceLines) {
  const std::vector<float> soup = reference::triangle_rows(reference::sphere(1.0, 4, 6));
  const std::vector<float> points = reference::sphere_points(1.0, 50);
  const MeshOnDevice mesh(reference::sphere(1.0, 4, 6));
  const DeviceCopy<float> positions(std::vector<float>(150, 0.5f));
  struct Case {
    const char* expected;
    std::function<void()> create;
  };
  const Case cases[] = {
      {"CreateFromTriangles!\n", [&] { tree_checks::build_triangles(soup); }},
      {"CreateFromPoints!\n", [&] { tree_checks::build_points(points); }},
      {"CreateFromMesh!\n", [&] { mesh.build(); }},
      {"", [&] { KorvexBackend<PointNormal>::CreateForSolver(positions.get(), 50, 0); }},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    c.create();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
  }
}

TEST(Backend, MembersRaiseTheirMessagesOnlyOnUnusableCalls) {
  const auto triangles = tree_checks::build_triangles(reference::triangle_rows(reference::sphere(1.0, 4, 6)));
  const auto points = tree_checks::build_points(reference::sphere_points(1.0, 40));
  const std::string no_compute =
      " differentiates the winding numbers of the engine's last compute call, and there was none: call compute "
      "first, or vjp with the queries.";
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  const Case cases[] = {
      {[&] { triangles->get_normals(); }, "Normals are not explicitly stored for triangle based geometry."},
      {[&] { triangles->grad_normals(nullptr, 3); }, "grad_scaled_normals" + no_compute},
      {[&] { points->grad_normals(nullptr, 3); }, "grad_scaled_normals" + no_compute},
      {[&] { triangles->grad_points(nullptr, 3); }, "grad_points" + no_compute},
      {[&] { points->grad_points(nullptr, 3); }, "grad_points" + no_compute},
  };
  for (const Case& c : cases) EXPECT_EQ(runtime_error_of(c.call), c.message);
  EXPECT_EQ(triangles->point_count(), 36u);
  EXPECT_EQ(points->point_count(), 40u);
  EXPECT_EQ(points->device_id(), 0);
}

TEST(Backend, EmptyInputIsAnEmptySurface) {
  const std::function<std::unique_ptr<KorvexBackend<Triangle>>()> triangle_factories[] = {
      [] { return KorvexBackend<Triangle>::CreateFromTriangles(nullptr, 0, 0); },
      [] { return KorvexBackend<Triangle>::CreateFromMesh(nullptr, 0, nullptr, 0, 0); },
      [] {
        return MeshOnDevice(reference::Mesh{{{0, 0, 0}, {1, 0, 0}}, {}}).build();
      },
  };
  const std::function<std::unique_ptr<KorvexBackend<PointNormal>>()> point_factories[] = {
      [] { return KorvexBackend<PointNormal>::CreateFromPoints(nullptr, nullptr, 0, 0); },
      [] { return KorvexBackend<PointNormal>::CreateForSolver(nullptr, 0, 0); },
  };
  auto expect_empty = [](const auto& backend) {
    EXPECT_EQ(backend->point_count(), 0u);
    EXPECT_EQ(KorvexBackendTestAccess::cluster_count(*backend), 0u);
    EXPECT_EQ(backend->tree_view().geometry.data, nullptr);
    EXPECT_EQ(KorvexBackendTestAccess::node_count(*backend).get(), nullptr);
    EXPECT_EQ(backend->tree_view().nodes, nullptr);
    EXPECT_EQ(backend->tree_view().leaf_coefficients, nullptr);
    EXPECT_EQ(cudaEventSynchronize(KorvexBackendTestAccess::build_finished(*backend)), cudaSuccess)
        << "the build is marked finished";
  };
  testing::internal::CaptureStdout();
  for (const auto& create : triangle_factories) expect_empty(create());
  for (const auto& create : point_factories) expect_empty(create());
  testing::internal::GetCapturedStdout();
}

TEST(Backend, CountsBeyondTheKernelsRangeAreRefused) {
  const float* any = reinterpret_cast<const float*>(16);  // never read: the count is refused first
  const std::size_t too_many = std::size_t(1) << 32;
  testing::internal::CaptureStdout();
  EXPECT_EQ(runtime_error_of([&] { KorvexBackend<Triangle>::CreateFromTriangles(any, too_many, 0); }),
            "Too many primitives: 4294967296 (at most 4294967295 are supported).");
  EXPECT_EQ(runtime_error_of([&] { KorvexBackend<PointNormal>::CreateFromPoints(any, any, too_many, 0); }),
            "Too many primitives: 4294967296 (at most 4294967295 are supported).");
  EXPECT_EQ(runtime_error_of([&] { KorvexBackend<PointNormal>::CreateForSolver(any, too_many, 0); }),
            "Too many primitives: 4294967296 (at most 4294967295 are supported).");
  EXPECT_EQ(runtime_error_of([&] {
              KorvexBackend<Triangle>::CreateFromMesh(any, 3, reinterpret_cast<const unsigned*>(any), 1431655766, 0);
            }),
            "Too many triangles: 1431655766 (at most 1431655765 are supported for an indexed mesh).");
  testing::internal::GetCapturedStdout();
}

// The message of the std::invalid_argument that `call` raises ("" when it raises none).
std::string invalid_argument_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "";
}

TEST(Backend, CoordinatesThatAreNotFiniteAreRefused) {
  const char* tail =
      " must be finite: found NaN or infinity (or a value beyond the float32 range, which becomes "
      "infinity when converted to float32).";
  // Small inputs are checked on the calling thread, large ones by the parallel step: one of each, the bad
  // value at the first and the last float.
  for (const std::size_t n : {std::size_t(5), std::size_t(3000)}) {
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
      for (const bool last : {false, true}) {
        auto spoiled = [&](std::size_t floats) {
          std::vector<float> values(floats, 0.25f);
          values[last ? floats - 1 : 0] = bad;
          return DeviceCopy<float>(values);
        };
        const DeviceCopy<float> fine(std::vector<float>(9 * n, 0.5f));
        const std::vector<unsigned> index_rows(3 * n, 0u);
        const DeviceCopy<unsigned> indices(index_rows);
        const DeviceCopy<float> triangles = spoiled(9 * n), points = spoiled(3 * n);
        struct Case {
          const char* what;
          std::function<void()> create;
        };
        const Case cases[] = {
            {"Triangle coordinates", [&] { KorvexBackend<Triangle>::CreateFromTriangles(triangles.get(), n, 0); }},
            {"Vertex coordinates",
             [&] { KorvexBackend<Triangle>::CreateFromMesh(points.get(), n, indices.get(), n, 0); }},
            {"Point coordinates",
             [&] { KorvexBackend<PointNormal>::CreateFromPoints(points.get(), fine.get(), n, 0); }},
            {"Normals", [&] { KorvexBackend<PointNormal>::CreateFromPoints(fine.get(), points.get(), n, 0); }},
            {"Point coordinates", [&] { KorvexBackend<PointNormal>::CreateForSolver(points.get(), n, 0); }},
        };
        testing::internal::CaptureStdout();
        for (const Case& c : cases) {
          EXPECT_EQ(invalid_argument_of(c.create), std::string(c.what) + tail)
              << c.what << ", " << n << " primitives, " << bad << (last ? " last" : " first");
        }
        testing::internal::GetCapturedStdout();
      }
    }
  }
}

TEST(Backend, MeshIndicesMustAddressAVertex) {
  const reference::Mesh quad{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 3}}};
  reference::Mesh equal_to_count = quad;
  equal_to_count.faces[1][2] = 4;
  reference::Mesh far_beyond{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {}, {}, {}, {}, {}, {}},
                             {{0, 1, 4294967295u}}};
  struct Case {
    const reference::Mesh& mesh;
    const char* message;
  };
  const Case cases[] = {
      {quad, ""},
      {equal_to_count,
       "The triangle indices are not allowed to exceed the number of vertices. Vertex count is 4, max index is 4."},
      {far_beyond,
       "The triangle indices are not allowed to exceed the number of vertices. Vertex count is 10, max index is "
       "4294967295."},
  };
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    const MeshOnDevice mesh(c.mesh);
    EXPECT_EQ(runtime_error_of([&] { mesh.build(); }), c.message);
  }
  testing::internal::GetCapturedStdout();
}

TEST(Backend, MeshExpandsToItsTriangleSoup) {
  const reference::Mesh quad{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 3}}};
  const reference::Mesh torus = reference::torus(2.0, 0.5, 90, 40);  // with unused and shared vertices alike
  testing::internal::CaptureStdout();
  for (const reference::Mesh* mesh : {&quad, &torus}) {
    const tree_checks::HostTree from_mesh = tree_checks::download_tree(*MeshOnDevice(*mesh).build());
    const tree_checks::HostTree from_soup =
        tree_checks::download_tree(*tree_checks::build_triangles(reference::triangle_rows(*mesh)));
    tree_checks::expect_identical_trees(from_mesh, from_soup, mesh == &quad ? "quad" : "torus");
  }
  testing::internal::GetCapturedStdout();
}

TEST(Backend, SolverBackendHasThePointOrderAndNoOrientedArea) {
  const std::vector<float> rows = reference::sphere_points(2.0, 3000);
  std::vector<float> positions;
  for (std::size_t i = 0; i < rows.size(); i += 6) positions.insert(positions.end(), &rows[i], &rows[i + 3]);
  const DeviceCopy<float> device_positions(positions);
  testing::internal::CaptureStdout();
  const auto solver = KorvexBackend<PointNormal>::CreateForSolver(device_positions.get(), 3000, 0);
  const auto oriented = tree_checks::build_points(rows);
  testing::internal::GetCapturedStdout();
  const tree_checks::HostTree a = tree_checks::download_tree(*solver), b = tree_checks::download_tree(*oriented);
  EXPECT_EQ(a.sorted_indices, b.sorted_indices);
  ASSERT_EQ(a.node_count, b.node_count);
  for (const auto& record : a.internal_coefficients) {
    const TailorCoefficients terms = TailorCoefficients::from_f16(record);
    EXPECT_EQ(terms.zero_order.x, 0.0f);
    for (float value : terms.first_order.m) EXPECT_EQ(value, 0.0f);
    for (float value : terms.second_order.m) EXPECT_EQ(value, 0.0f);
  }
}

TEST(Backend, SingleClusterHasNoNodes) {
  for (std::size_t n : {1u, 2u, 31u, 32u}) {
    testing::internal::CaptureStdout();
    const auto backend = tree_checks::build_points(reference::sphere_points(1.0, static_cast<unsigned>(n)));
    testing::internal::GetCapturedStdout();
    const tree_checks::HostTree tree = tree_checks::download_tree(*backend);
    EXPECT_EQ(tree.node_count, 0u) << n;
    EXPECT_EQ(backend->tree_view().nodes, nullptr) << n;
    EXPECT_EQ(backend->tree_view().internal_coefficients, nullptr) << n;
    EXPECT_EQ(tree.aabbs.size(), 1u) << n;
    tree_checks::expect_expansions_match_moments(tree, "N = " + std::to_string(n));
  }
}

}  // namespace
