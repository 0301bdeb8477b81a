// The native engine's query gradients against the warp kernel they stand in for: the same walk and terms, so
// the two agree to float rounding (the kernel adds a near cluster's terms in the butterfly order, the native
// engine in index order), for triangles and points, at several betas, for surfaces of one cluster and deep
// trees, and in a frame that is not the identity.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "cpu_engine/native_engine.h"
#include "device_buffer.h"
#include "kernels/gradient.h"
#include "korvex_cuda.h"
#include "reference/device_copy.h"
#include "reference/meshes.h"
#include "test_query_support.h"
#include "tree_checks.h"

namespace {

using reference::DeviceCopy;

/// The gradients (3 floats per query, in the frame) of the kernel or of the native engine.
template <class T>
std::vector<float> gradients(KorvexBackend<T> const& backend, std::vector<float> const& queries, float beta,
                             bool kernels) {
  const auto q = static_cast<unsigned>(queries.size() / 3);
  const DeviceCopy<float> user_queries(queries);
  const DeviceBuffer<Vec3> placed = backend.queries_in_frame(reinterpret_cast<const Vec3*>(user_queries.get()), q, 0);
  std::vector<unsigned> order(q);
  std::iota(order.begin(), order.end(), 0u);
  const DeviceCopy<unsigned> device_order(order);
  const DeviceCopy<float> out(3 * q, 0xFF);
  const DeviceCopy<unsigned> work_counter(1, 0);
  const WindingGradientParams<T> params{
      backend.traversal_params(placed.get(), device_order.get(), q, nullptr, work_counter.get(), beta,
                               backend.epsilon_in_frame(0.004f)),
      reinterpret_cast<Vec3*>(out.get())};
  if (kernels) {
    launch_gradient_kernels(params, 0, 0);
  } else {
    korvex::cpu_engine::compute_winding_gradients(params);
  }
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  return out.download();
}

std::vector<float> random_queries(unsigned n, float low, float high, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> coordinate(low, high);
  std::vector<float> queries(3 * n);
  for (float& c : queries) c = coordinate(rng);
  return queries;
}

/// Per query, the two gradients agree within 1e-4 of the larger magnitude and 1e-5 absolutely (a closed
/// surface's gradient is zero: there the terms cancel, to their rounding in either order).
void expect_close(std::vector<float> const& kernel, std::vector<float> const& native, std::string const& what) {
  ASSERT_EQ(kernel.size(), native.size());
  for (std::size_t i = 0; i < kernel.size(); i += 3) {
    const float scale = std::fmax(std::hypot(kernel[i], kernel[i + 1], kernel[i + 2]),
                                  std::hypot(native[i], native[i + 1], native[i + 2]));
    for (int k = 0; k < 3; ++k) {
      ASSERT_NEAR(kernel[i + k], native[i + k], 1e-4f * scale + 1e-5f) << what << ": query " << i / 3;
    }
  }
}

template <class T>
void expect_forms_agree(KorvexBackend<T> const& backend, std::vector<float> const& queries, std::string const& what) {
  for (float beta : {1.0f, 2.0f, 4.0f, query_support::kNoApproximation}) {
    expect_close(gradients(backend, queries, beta, true), gradients(backend, queries, beta, false),
                 what + ", beta " + std::to_string(beta));
  }
}

TEST(NativeGradients, AgreeWithTheKernelOnTrianglesAndPoints) {
  struct Case {
    std::string name;
    std::vector<float> rows;
    bool triangles;
  };
  const std::vector<float> sphere = reference::triangle_rows(reference::sphere(1.0, 16, 32));
  const std::vector<Case> cases = {
      {"sphere", sphere, true},
      {"hemisphere", reference::triangle_rows(reference::hemisphere(1.0, 16, 32)), true},
      {"one cluster of triangles", std::vector<float>(sphere.begin(), sphere.begin() + 9 * 20), true},
      {"points", reference::sphere_points(1.0, 3000), false},
      {"points far from the origin", reference::sphere_points(500.0, 3000, {1e4, 0, 0}), false},
      {"one cluster of points", reference::sphere_points(1.0, 30), false},
  };
  for (Case const& c : cases) {
    const std::vector<float> queries = c.name == "points far from the origin" ? random_queries(200, -600, 600, 5)
                                                                              : random_queries(200, -1.5f, 1.5f, 3);
    std::vector<float> placed = queries;
    if (c.name == "points far from the origin") {
      for (std::size_t i = 0; i < placed.size(); i += 3) placed[i] += 1e4f;
    }
    if (c.triangles) {
      expect_forms_agree(*tree_checks::build_triangles(c.rows), placed, c.name);
    } else {
      expect_forms_agree(*tree_checks::build_points(c.rows), placed, c.name);
    }
  }
}

TEST(NativeGradients, AgreeWithTheKernelOnADeepTree) {
  const std::vector<float> rows = query_support::nested_octant_points(12);
  const auto backend = tree_checks::build_points(rows);
  expect_forms_agree(*backend, random_queries(100, -1.0f, 0.0f, 9), "nested octants");
}

}  // namespace
