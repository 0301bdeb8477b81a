// The native engine's closest points (fastest and portable forms) against the kernel they stand in for, answer
// for answer, on real and generated surfaces (one of a single cluster, a point cloud) with special queries: NaN,
// very far, at vertices; the native forms take the queries in reverse order.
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

#include "cpu_engine/native_engine.h"
#include "kernels/closest_point_query.h"
#include "closest_point_support.h"
#include "korvex_cuda.h"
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

enum class Engine { kernels, native, native_portable };

/// The closest points with one engine, the queries taken in `order`.
template <class T>
Answers closest_with(KorvexBackend<T> const& backend, std::vector<float> const& queries,
                     std::vector<unsigned> const& order, Engine engine) {
  const auto q = static_cast<unsigned>(queries.size() / 3);
  const DeviceCopy<float> user(queries);
  const Vec3* user_points = reinterpret_cast<const Vec3*>(user.get());
  const DeviceBuffer<Vec3> placed = backend.queries_in_frame(user_points, q, 0);
  const DeviceCopy<unsigned> device_order(order);
  const DeviceCopy<float> distance(q, 0xFF), point(3 * q, 0xFF), barycentric(3 * q, 0xFF);
  const DeviceCopy<std::int64_t> primitive(q, 0xFF);
  const DeviceCopy<unsigned> work_counter(1, 0);
  const bool triangles = std::is_same_v<T, Triangle>;
  const ClosestPointOutput out{distance.get(), point.get(), primitive.get(), triangles ? barycentric.get() : nullptr};
  const ClosestPointParams<T> params =
      backend.closest_point_params(placed.get(), user_points, device_order.get(), q, out, work_counter.get());
  if (engine == Engine::kernels) {
    compute_closest_points_kernel(params, 0, 0);
  } else {
    korvex::cpu_engine::compute_closest_points(params, engine == Engine::native
                                                           ? korvex::cpu_engine::EngineForm::fastest
                                                           : korvex::cpu_engine::EngineForm::portable);
  }
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  return {distance.download(), point.download(), triangles ? barycentric.download() : std::vector<float>{},
          primitive.download()};
}

template <class V>
void expect_same_bytes(std::vector<V> const& actual, std::vector<V> const& expected, std::string const& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (std::memcmp(&actual[i], &expected[i], sizeof(V)) != 0) {
      ADD_FAILURE() << what << ": entry " << i << " is " << actual[i] << ", expected " << expected[i];
      return;
    }
  }
}


/// Every engine gives the same answers, the native ones taking the queries in reverse order.
template <class T>
void expect_engines_agree(KorvexBackend<T> const& backend, std::vector<float> const& queries, std::string const& what) {
  const auto q = static_cast<unsigned>(queries.size() / 3);
  std::vector<unsigned> order(q), reversed(q);
  std::iota(order.begin(), order.end(), 0u);
  std::iota(reversed.rbegin(), reversed.rend(), 0u);
  const Answers kernels = closest_with(backend, queries, order, Engine::kernels);
  for (const Engine engine : {Engine::native, Engine::native_portable}) {
    const std::string label = what + (engine == Engine::native ? "" : ", portable");
    const Answers native = closest_with(backend, queries, reversed, engine);
    expect_same_bytes(native.distance, kernels.distance, label + ", distance");
    expect_same_bytes(native.point, kernels.point, label + ", point");
    expect_same_bytes(native.primitive, kernels.primitive, label + ", primitive");
    expect_same_bytes(native.barycentric, kernels.barycentric, label + ", barycentric");
  }
}


TEST(ClosestPoint, NativeFormsGiveTheKernelsAnswers) {
  for (const char* name : {"elephant", "fandisk"}) {
    const auto rows = mesh_rows(name);
    if (!rows) GTEST_SKIP() << reference::missing_data_message(name);
    expect_engines_agree(*tree_checks::build_triangles(*rows), query_set(*rows, true, 3000, 7), name);
  }
  const std::vector<float> one_cluster = reference::triangle_rows(reference::cube(-1.0f, 1.0f, 1));
  expect_engines_agree(*tree_checks::build_triangles(one_cluster), query_set(one_cluster, true, 200, 3), "one cluster");
  const std::vector<float> cloud = reference::sphere_points(2.0, 5000, {1.0, -3.0, 0.5});
  expect_engines_agree(*tree_checks::build_points(cloud), query_set(cloud, false, 2000, 5), "point cloud");
}

}  // namespace
