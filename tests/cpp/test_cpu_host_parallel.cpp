// The native forms' parallel loops on the device's workers: every position in exactly one chunk, worker indices
// below worker_count(), chunks in the kernels' floating-point mode, and element-wise steps in plain host
// arithmetic (as the Thrust steps they stand for), whatever the split.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include "cpu_host/host_parallel.h"

namespace {

using korvex::for_each_chunk;
using korvex::worker_count;

bool subnormals_flushed() {
  volatile float tiny = 1e-30f, small = 1e-10f;  // product 1e-40 is subnormal
  return tiny * small == 0.0f;
}

TEST(CpuEngineHostParallel, ChunksCoverEveryPositionOnceInTheKernelsMode) {
  for (std::size_t count : {std::size_t{1}, std::size_t{64}, std::size_t{65}, std::size_t{100003}}) {
    std::vector<std::atomic<unsigned>> visits(count);
    std::atomic<unsigned> bad_chunks{0}, unflushed{0};
    for_each_chunk(count, [&](std::size_t begin, std::size_t end, unsigned worker) {
      if (begin >= end || end > count || end - begin > korvex::kQueriesPerChunk ||
          worker >= worker_count()) {
        bad_chunks.fetch_add(1);
      }
      if (!subnormals_flushed()) unflushed.fetch_add(1);
      for (std::size_t i = begin; i < end && i < count; ++i) visits[i].fetch_add(1);
    });
    EXPECT_EQ(bad_chunks.load(), 0u) << count << " positions";
    EXPECT_EQ(unflushed.load(), 0u) << count << " positions";
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(visits[i].load(), 1u) << "position " << i << " of " << count;
  }
  for_each_chunk(0, [](std::size_t, std::size_t, unsigned) { FAIL() << "no chunk of nothing"; });
  EXPECT_FALSE(subnormals_flushed()) << "the calling thread's own mode is restored";
}

TEST(CpuEngineHostParallel, TransformKeepsSubnormals) {
  const std::size_t n = 3 * korvex::kElementsPerChunk + 5;
  std::vector<float> in(n, 1e-30f), out(n, -1.0f);
  korvex::transform_on_workers(in.data(), n, out.data(), [](float x) { return x * 1e-10f; });
  for (std::size_t i = 0; i < n; ++i) ASSERT_GT(out[i], 0.0f) << "element " << i;
}

}  // namespace
