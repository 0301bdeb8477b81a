// The backend's query entry points on built surfaces: the defaults, independence of query order and batch,
// count edges, a build whose tree is deeper than the shared stack, and the ownership of temporaries and of
// query work.
#include <cpu_device/test_hooks.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "geometry.h"
#include "korvex_cuda.h"
#include "reference/device_copy.h"
#include "reference/meshes.h"
#include "reference/winding_reference.h"
#include "test_query_support.h"
#include "tree_checks.h"

namespace {

using query_support::brute_force;
using query_support::compute;
using query_support::error_stats;
using query_support::expect_same_bits;
using query_support::kDefault;
using query_support::kNoApproximation;
using query_support::nested_octant_points;
using query_support::uniform_queries;
using reference::DeviceCopy;

// ---- parameters ----

TEST(Query, NegativeParametersSelectTheDefaultsAndOthersPassThrough) {
  const auto triangles = tree_checks::build_triangles(reference::triangle_rows(reference::sphere(1.0, 24, 48)));
  const auto points = tree_checks::build_points(reference::sphere_points(1.0, 3000));
  const std::vector<float> queries = uniform_queries({{-1.2f, -1.2f, -1.2f}, {1.2f, 1.2f, 1.2f}}, 500, 31);
  const float nan = std::numeric_limits<float>::quiet_NaN();

  expect_same_bits(compute(*triangles, queries, -1.0f), compute(*triangles, queries, 2.3f), "triangle beta -1");
  expect_same_bits(compute(*points, queries, -1.0f), compute(*points, queries, 2.0f), "point beta -1");
  expect_same_bits(compute(*points, queries, -0.0f), compute(*points, queries, 0.0f), "beta -0.0");
  // A NaN beta fails every far-field test, like a beta too large to approximate anything.
  expect_same_bits(compute(*points, queries, nan), compute(*points, queries, kNoApproximation), "beta NaN");
  expect_same_bits(compute(*points, queries, 2.0f, -5.0f), compute(*points, queries, 2.0f, 0.004f), "epsilon -5");
  expect_same_bits(brute_force(*points, queries, -5.0f), brute_force(*points, queries, 0.004f), "brute epsilon -5");
  // epsilon 0: the unregularised kernel, as in the exact evaluation.
  const std::vector<float> plain = compute(*points, queries, kNoApproximation, 0.0f);
  const std::vector<float> exact = brute_force(*points, queries, 0.0f);
  EXPECT_LT(error_stats(plain, exact).max, 2e-4);
}

// ---- order and batches ----

TEST(Query, ResultsFollowTheQueriesAndDoNotDependOnTheBatch) {
  const auto backend = tree_checks::build_triangles(reference::triangle_rows(reference::torus(1.0, 0.35, 64, 24)));
  const std::vector<float> queries = uniform_queries({{-1.4f, -1.4f, -0.4f}, {1.4f, 1.4f, 0.4f}}, 1000, 41);
  const std::vector<float> forward = compute(*backend, queries, kDefault);

  std::vector<float> reversed_queries;
  for (std::size_t i = queries.size() / 3; i-- > 0;)
    reversed_queries.insert(reversed_queries.end(), &queries[3 * i], &queries[3 * i + 3]);
  std::vector<float> reversed = compute(*backend, reversed_queries, kDefault);
  std::reverse(reversed.begin(), reversed.end());
  expect_same_bits(reversed, forward, "reversed queries");

  const std::vector<float> first_37(queries.begin(), queries.begin() + 3 * 37);
  const std::vector<float> prefix = compute(*backend, first_37, kDefault);
  expect_same_bits(prefix, std::vector<float>(forward.begin(), forward.begin() + 37), "first 37 queries alone");
}

// N ≤ 32 is one cluster summed exactly for every beta; N = 33 is one node over two clusters, the second holding
// a single triangle; N = 0 is an empty surface. Q = 0, 1 and 33 (a second batch of one lane).
TEST(Query, SurfaceAndBatchSizesAtClusterEdges) {
  const std::vector<float> sphere = reference::triangle_rows(reference::sphere(1.0, 6, 8));  // 80 triangles
  const std::vector<float> all_queries = uniform_queries({{-1.5f, -1.5f, -1.5f}, {1.5f, 1.5f, 1.5f}}, 33, 51);
  for (std::size_t n : {0u, 1u, 32u, 33u, 80u}) {
    const auto backend = tree_checks::build_triangles(std::vector<float>(sphere.begin(), sphere.begin() + 9 * n));
    for (std::size_t q : {0u, 1u, 33u}) {
      SCOPED_TRACE("N = " + std::to_string(n) + ", Q = " + std::to_string(q));
      const std::vector<float> queries(all_queries.begin(), all_queries.begin() + 3 * q);
      const std::vector<float> exact = brute_force(*backend, queries);
      for (float beta : {0.0f, 2.3f, kNoApproximation}) {
        if (n > 32 && beta == 0.0f) continue;  // the root expansion alone is no approximation near the surface
        const std::vector<float> result = compute(*backend, queries, beta);
        ASSERT_EQ(result.size(), q);
        const double tolerance = n <= 32 || beta == kNoApproximation ? 2e-6 : 0.1;
        for (std::size_t i = 0; i < q; ++i) EXPECT_NEAR(result[i], exact[i], tolerance) << "beta " << beta;
        if (n == 0) {
          for (float v : result) EXPECT_EQ(v, 0.0f);
        }
      }
    }
  }
}

TEST(Query, NoQueriesQueueNoKernel) {
  const auto backend = tree_checks::build_points(reference::sphere_points(1.0, 500));
  cpu_device::CallRecorder recorder;
  const CudaUniquePtr approximate = backend->compute(nullptr, 0, kDefault, kDefault, 0);
  const CudaUniquePtr exact = backend->brute_force(nullptr, 0, kDefault, 0);
  for (auto const& operation : recorder.operations()) EXPECT_NE(operation, "launch");
}

TEST(Query, CountsBeyondThirtyTwoBitsAreRefused) {
  const auto backend = tree_checks::build_points(reference::sphere_points(1.0, 100));
  const std::size_t live = cpu_device::live_allocation_count();
  const std::size_t too_many = std::size_t(1) << 32;
  const float dummy[3] = {0, 0, 0};
  EXPECT_THROW(backend->compute(dummy, too_many, kDefault, kDefault, 0), std::runtime_error);
  EXPECT_THROW(backend->brute_force(dummy, too_many, kDefault, 0), std::runtime_error);
  EXPECT_EQ(cpu_device::live_allocation_count(), live);
}

// ---- a tree deeper than the shared stack ----

/// Largest stack a traversal that expands every node reaches: the depth-first order of the kernel, Internal
/// children pushed in slot order and popped last first.
unsigned full_traversal_stack(tree_checks::HostTree const& tree) {
  std::vector<unsigned> stack{0};
  std::size_t largest = 1;
  while (!stack.empty()) {
    const BVH8Node node = tree.nodes[stack.back()];
    stack.pop_back();
    for (unsigned s = 0; s < 8; ++s) {
      if (node.getChildMeta(s) == ChildType::Internal) stack.push_back(node.internal_child_index(s));
    }
    largest = std::max(largest, stack.size());
  }
  return static_cast<unsigned>(largest);
}

TEST(Query, BuiltTreeDeeperThanTheSharedStackGivesTheExactAnswer) {
  const std::vector<float> rows = nested_octant_points(20);
  const auto backend = tree_checks::build_points(rows);
  ASSERT_GT(full_traversal_stack(tree_checks::download_tree(*backend)), 64u);

  std::vector<float> queries = uniform_queries({{-1.0f, -1.0f, -1.0f}, {0.0f, 0.0f, 0.0f}}, 60, 61);
  for (int i = 0; i < 4; ++i) queries.insert(queries.end(), {-1e-4f * i, -2e-4f * i, -1e-4f});  // at the deep end
  const std::vector<float> result = compute(*backend, queries, kNoApproximation);
  const std::vector<double> expected = reference::point_winding_numbers(rows, queries, 0.004);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    double magnitude = 0.0;  // scale of the float rounding error
    for (std::size_t p = 0; p < rows.size(); p += 6) {
      magnitude += std::abs(reference::point_winding(reference::row(&rows[p]), reference::row(&rows[p + 3]),
                                                     reference::row(&queries[3 * i]), 0.004));
    }
    EXPECT_NEAR(result[i], expected[i], 1e-5 * magnitude + 1e-9) << "query " << i;
  }
}

// ---- ownership ----

// A failed allocation in either entry point raises std::bad_alloc and leaves no device memory behind: the
// result, the queries mapped into the build's frame, the query order, the sort keys and the work counter.
// A sphere of radius 1000: its first-order moments (about area times radius) overflow binary16, so the
// stored expansions of the upper nodes are infinite. Those nodes must never be approximated: the answer stays
// close to the exact one instead of becoming NaN.
TEST(Query, ExpansionsBeyondTheirStorageRangeAreNeverUsed) {
  std::vector<float> rows = reference::triangle_rows(reference::sphere(1.0, 24, 48));
  for (float& c : rows) c *= 1000.0f;
  const auto backend = tree_checks::build_triangles(rows);
  const std::vector<float> queries = query_support::uniform_queries(query_support::bounds_of(rows, 9, 3), 500, 31);
  const std::vector<float> exact = brute_force(*backend, queries);
  const std::vector<float> approximate = compute(*backend, queries, kDefault);
  for (std::size_t i = 0; i < exact.size(); ++i) {
    ASSERT_TRUE(std::isfinite(approximate[i])) << "query " << i;
    EXPECT_NEAR(approximate[i], exact[i], 1e-2) << "query " << i;
  }
}

TEST(Query, FailedAllocationsRaiseAndReleaseTheTemporaries) {
  const auto backend = tree_checks::build_triangles(reference::triangle_rows(reference::sphere(1.0, 24, 48)));
  const DeviceCopy<float> queries(uniform_queries({{-1, -1, -1}, {1, 1, 1}}, 100, 71));
  const std::size_t live = cpu_device::live_allocation_count();
  int failing_allocations = 0;
  for (int k = 1;; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k));
    cpu_device::inject_allocation_failure(k);
    bool raised = false;
    try {
      const CudaUniquePtr result = backend->compute(queries.get(), 100, kDefault, kDefault, 0);
    } catch (std::bad_alloc const&) {
      raised = true;
    }
    cpu_device::clear_injected_failures();
    EXPECT_EQ(cpu_device::live_allocation_count(), live);
    if (!raised) break;  // k is past the last allocation of compute
    ++failing_allocations;
  }
  EXPECT_EQ(failing_allocations, 6);
  cpu_device::inject_allocation_failure(1);
  EXPECT_THROW(backend->brute_force(queries.get(), 100, kDefault, 0), std::bad_alloc);
  cpu_device::clear_injected_failures();
  EXPECT_EQ(cpu_device::live_allocation_count(), live);
}

// The backend records an event on the query's stream after its last kernel (the native engine launches none),
// and its destructor waits for it before releasing anything the query reads.
TEST(Query, DestructorWaitsForQueryWork) {
  auto backend = tree_checks::build_points(reference::sphere_points(1.0, 2000));
  const DeviceCopy<float> queries(uniform_queries({{-1, -1, -1}, {1, 1, 1}}, 100, 81));
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  // Launches and events on the query stream of one query, in call order.
  const auto launches_and_events = [&](auto&& query) {
    cpu_device::CallRecorder recorder;
    const CudaUniquePtr result = query();
    std::vector<std::string> sequence;
    for (auto const& call : recorder.calls()) {
      if (call.operation == "launch") sequence.push_back("launch");
      if (call.operation == "cudaEventRecord" && call.stream == stream) sequence.push_back("event");
    }
    return sequence;
  };
  const auto ends_with_its_only_event = [](std::vector<std::string> const& sequence) {
    return !sequence.empty() && sequence.back() == "event" &&
           std::count(sequence.begin(), sequence.end(), "event") == 1;
  };
  EXPECT_TRUE(ends_with_its_only_event(launches_and_events(
      [&] { return backend->compute(queries.get(), 100, kDefault, kDefault, std::size_t(stream)); })));
  EXPECT_TRUE(ends_with_its_only_event(
      launches_and_events([&] { return backend->brute_force(queries.get(), 100, kDefault, std::size_t(stream)); })));
  std::vector<std::string> operations;
  {
    cpu_device::CallRecorder recorder;
    backend.reset();
    operations = recorder.operations();
  }
  // The destructor waits for the query events before anything else.
  ASSERT_FALSE(operations.empty());
  EXPECT_EQ(operations.front(), "cudaEventSynchronize");
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

}  // namespace
