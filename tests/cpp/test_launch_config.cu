// Grid sizing shared by the launchers: rounded-up block counts that never wrap around, and one wave of
// resident blocks from device limits read once per device.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "launch_config.h"

namespace {

__global__ void __launch_bounds__(korvex::kTraversalBlockSize) probe_kernel(unsigned* out) {
  if (out != nullptr) *out = threadIdx.x;
}

TEST(LaunchConfig, BlockCountRoundsUpWithoutWrapping) {
  struct Case {
    std::uint64_t threads;
    unsigned block_size;
    unsigned blocks;
  };
  const Case cases[] = {
      {0, 256, 0},
      {1, 256, 1},
      {256, 256, 1},
      {257, 256, 2},
      {0xFFFFFFFFull, 256, 16777216},  // threads + 255 would wrap to 0 in 32 bits
      {0xFFFFFFFFull, 128, 33554432},
      {0x100000000ull, 256, 16777216},  // 32 threads for each of 2^27 clusters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(korvex::block_count(c.threads, c.block_size), c.blocks) << c.threads << " threads, " << c.block_size;
  }
}

TEST(LaunchConfig, OneWaveFillsEveryMultiprocessorOfTheDevice) {
  int device = 0;
  ASSERT_EQ(cudaGetDevice(&device), cudaSuccess);
  cudaDeviceProp properties{};
  ASSERT_EQ(cudaGetDeviceProperties(&properties, device), cudaSuccess);
  int per_multiprocessor = 0;
  ASSERT_EQ(
      cudaOccupancyMaxActiveBlocksPerMultiprocessor(&per_multiprocessor, probe_kernel, korvex::kTraversalBlockSize, 0),
      cudaSuccess);
  ASSERT_GT(per_multiprocessor, 0);

  const korvex::DeviceLaunchLimits limits = korvex::device_launch_limits(device);
  EXPECT_EQ(limits.multiprocessor_count, unsigned(properties.multiProcessorCount));
  EXPECT_EQ(limits.cooperative_launch, properties.cooperativeLaunch != 0);
  EXPECT_EQ(korvex::one_wave_block_count(probe_kernel, korvex::kTraversalBlockSize, device),
            unsigned(properties.multiProcessorCount * per_multiprocessor));
}

TEST(LaunchConfig, UnreadableDeviceIsReportedAndGivesAnEmptyWave) {
  testing::internal::CaptureStderr();
  const korvex::DeviceLaunchLimits limits = korvex::device_launch_limits(1000);
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(limits.multiprocessor_count, 0u);
  EXPECT_FALSE(limits.cooperative_launch);
  EXPECT_NE(report.find("CUDA Runtime Error"), std::string::npos) << report;
  cudaGetLastError();
}

}  // namespace
