// Long calls in chunks: chunk boundaries never show in the results, and an interrupt request raised by the
// installed check between chunks (or build stages) leaves the call with nothing left allocated.
#include <cpu_device/test_hooks.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "interrupt.h"
#include "korvex_cuda.h"
#include "reference/device_copy.h"
#include "reference/meshes.h"
#include "test_query_support.h"
#include "tree_checks.h"

namespace {

using query_support::brute_force;
using query_support::compute;
using query_support::expect_same_bits;
using query_support::kDefault;
using query_support::uniform_queries;
using reference::DeviceCopy;

// Reports an interrupt request at the k-th check from now (k = 1: the next one), once.
int checks_until_request = 0;
int checks_seen = 0;

bool scripted_request() {
  ++checks_seen;
  return --checks_until_request == 0;
}

class Interrupts : public ::testing::Test {
 protected:
  void request_at_check(int k) {
    checks_until_request = k;
    checks_seen = 0;
    korvex::set_interrupt_check(&scripted_request);
  }
  void TearDown() override { korvex::set_interrupt_check(nullptr); }
};

std::vector<float> slice(std::vector<float> const& queries, std::size_t begin, std::size_t end) {
  return {queries.begin() + 3 * begin, queries.begin() + 3 * end};
}

TEST_F(Interrupts, ChunkBoundariesDoNotShowInTheResults) {
  // 2304 triangles and 40000 queries: several chunks of either kind.
  const auto backend = tree_checks::build_triangles(reference::triangle_rows(reference::sphere(1.0, 24, 48)));
  constexpr std::size_t kQueries = 40000;
  const std::vector<float> queries = uniform_queries({{-1.3f, -1.3f, -1.3f}, {1.3f, 1.3f, 1.3f}}, kQueries, 5);
  request_at_check(-1);  // never, but counts the checks
  const std::vector<float> approximate = compute(*backend, queries, kDefault);
  const int compute_checks = checks_seen;
  const std::vector<float> exact = brute_force(*backend, queries);
  EXPECT_GT(compute_checks, 1) << "one chunk only";
  EXPECT_GT(checks_seen - compute_checks, 1) << "one brute-force chunk only";
  for (std::size_t begin = 0; begin < kQueries; begin += 13333) {
    const std::size_t end = std::min(kQueries, begin + 13333);
    const std::string where = "queries from " + std::to_string(begin);
    expect_same_bits(compute(*backend, slice(queries, begin, end), kDefault),
                     std::vector<float>(approximate.begin() + begin, approximate.begin() + end), where);
    expect_same_bits(brute_force(*backend, slice(queries, begin, end)),
                     std::vector<float>(exact.begin() + begin, exact.begin() + end), where);
  }
}

TEST_F(Interrupts, RequestsBetweenQueryChunksLeaveNothingAllocated) {
  const auto backend = tree_checks::build_points(reference::sphere_points(1.0, 3000));
  const DeviceCopy<float> queries(uniform_queries({{-1, -1, -1}, {1, 1, 1}}, 70000, 9));
  const std::size_t live = cpu_device::live_allocation_count();
  const std::function<void()> queries_of[] = {
      [&] { backend->compute(queries.get(), 70000, kDefault, kDefault, 0); },
      [&] { backend->brute_force(queries.get(), 70000, kDefault, 0); },
  };
  for (auto const& query : queries_of) {
    for (int k : {1, 2}) {
      request_at_check(k);
      EXPECT_THROW(query(), korvex::Interrupted) << "check " << k;
      EXPECT_EQ(cpu_device::live_allocation_count(), live) << "check " << k;
    }
  }
}

TEST_F(Interrupts, RequestsBetweenBuildStagesLeaveNothingAllocated) {
  const std::vector<float> rows = reference::triangle_rows(reference::sphere(1.0, 12, 24));
  const DeviceCopy<float> triangles(rows);
  const std::size_t live = cpu_device::live_allocation_count();
  testing::internal::CaptureStdout();
  for (int k = 1;; ++k) {
    request_at_check(k);
    try {
      KorvexBackend<Triangle>::CreateFromTriangles(triangles.get(), rows.size() / 9, 0);
      break;  // k is past the build's last check
    } catch (korvex::Interrupted const&) {
    }
    EXPECT_EQ(cpu_device::live_allocation_count(), live) << "check " << k;
    ASSERT_LT(k, 100) << "the build never stops asking";
  }
  testing::internal::GetCapturedStdout();
  EXPECT_GT(checks_seen, 1);
}

TEST_F(Interrupts, TheFirstExactCallStopsAtEveryRequestAndThenPreparesInFull) {
  // 600 boxes stacked with small offsets: large triangles that overlap everywhere, so that the preparation of
  // the empty cells asks for interrupts between its batches; each request leaves the call, and a later call
  // prepares everything and gives the exact integers.
  std::vector<float> rows;
  for (int b = 0; b < 600; ++b) {
    const float shift = 1e-3f * float(b);
    const std::vector<float> box = reference::triangle_rows(reference::cube(-1.0f + shift, 1.0f + shift, 1));
    rows.insert(rows.end(), box.begin(), box.end());
  }
  const auto backend = tree_checks::build_triangles(rows);
  const std::vector<float> points{0.3f, 0.0f, 0.0f, 5.0f, 0.0f, 0.0f, 0.0f, -1.0f + 0.3005f, 0.0f};
  const DeviceCopy<float> queries(points);
  int k = 1;
  for (;; ++k) {
    request_at_check(k);
    try {
      const CudaUniquePtr values = backend->exact(queries.get(), 3, 0);
      std::vector<float> host(3);
      ASSERT_EQ(cudaMemcpy(host.data(), values.get(), sizeof(float) * 3, cudaMemcpyDeviceToHost), cudaSuccess);
      EXPECT_EQ(host[0], 600.0f);
      EXPECT_EQ(host[1], 0.0f);
      EXPECT_EQ(host[2], 301.0f);  // inside the boxes whose low side lies below y = -0.6995 (boxes 0 to 300)
      break;
    } catch (korvex::Interrupted const&) {
    }
    ASSERT_LT(k, 1000) << "the first exact call never stops asking";
  }
  EXPECT_GT(k, 2) << "the preparation asked for interrupts too rarely";
}

}  // namespace
