// A failed brute-force launch (injected by the CPU device) is reported in the runtime error format with the
// launcher's own source file, leaves the output as it was, and does not disturb the next launch.
#include <cpu_device/test_hooks.h>
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "geometry.h"
#include "kernels/brute_force.h"
#include "reference/device_copy.h"
#include "reference/meshes.h"

namespace {

using reference::DeviceCopy;

TEST(BruteForceFaults, AFailedLaunchIsReportedAndTheOutputKeepsItsContents) {
  const DeviceCopy<float> geometry(reference::to_soa(reference::triangle_rows(reference::cube(0, 1, 2)), 9));
  const DeviceCopy<float> queries(std::vector<float>{0.5f, 0.5f, 0.5f, 3, 3, 3});
  DeviceCopy<float> out(2, 0xFF);
  const auto run = [&] {
    launch_brute_force_kernel<Triangle>(reinterpret_cast<const Vec3*>(queries.get()), geometry.get(), 2, 48,
                                        out.get(), 0.004f, 0);
  };

  cpu_device::inject_launch_failure();
  testing::internal::CaptureStderr();
  run();
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(report, std::regex("CUDA Runtime Error: src/cpp/kernels/brute_force\\.cu:[0-9]+:" +
                                                  std::to_string(cudaErrorLaunchFailure) + " = .+\n")))
      << report;
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);                               // the launcher consumed the error
  for (const float value : out.download()) EXPECT_TRUE(std::isnan(value));  // still the 0xFF bytes

  run();
  const std::vector<float> values = out.download();
  EXPECT_NEAR(values[0], 1.0f, 1e-6);
  EXPECT_NEAR(values[1], 0.0f, 1e-6);
}

}  // namespace
