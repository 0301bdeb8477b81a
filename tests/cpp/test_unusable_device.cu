// A factory asked to build on a device that cannot work (here an ordinal the CPU device does not have; on a
// machine without a GPU, every ordinal) raises the runtime's text before it allocates or launches anything,
// leaves no error behind for later checks and restores the caller's device.
#include <cpu_device/test_hooks.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "korvex_cuda.h"

namespace {

constexpr int kMissingDevice = 1;

struct Factory {
  const char* name;
  std::function<void()> build;
};

TEST(UnusableDevice, FactoriesRaiseTheRuntimeTextBeforeAnyDeviceWork) {
  const float* any = reinterpret_cast<const float*>(16);
  const unsigned* any_indices = reinterpret_cast<const unsigned*>(16);
  const Factory factories[] = {
      {"CreateFromTriangles", [&] { KorvexBackend<Triangle>::CreateFromTriangles(any, 40, kMissingDevice); }},
      {"CreateFromPoints", [&] { KorvexBackend<PointNormal>::CreateFromPoints(any, any, 40, kMissingDevice); }},
      {"CreateForSolver", [&] { KorvexBackend<PointNormal>::CreateForSolver(any, 40, kMissingDevice); }},
      {"CreateFromMesh", [&] { KorvexBackend<Triangle>::CreateFromMesh(any, 3, any_indices, 40, kMissingDevice); }},
  };
  testing::internal::CaptureStdout();
  for (const Factory& factory : factories) {
    std::string message;
    {
      const cpu_device::CallRecorder recorder;
      try {
        factory.build();
      } catch (const std::runtime_error& error) {
        message = error.what();
      }
      for (const std::string& operation : recorder.operations()) {
        EXPECT_TRUE(operation == "cudaGetDevice" || operation == "cudaSetDevice" || operation == "cudaGetLastError")
            << factory.name << ": " << operation;
      }
    }
    EXPECT_EQ(message, cudaGetErrorString(cudaErrorInvalidDevice)) << factory.name;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << factory.name;
    int current = -1;
    cudaGetDevice(&current);
    EXPECT_EQ(current, 0) << factory.name;
  }
  testing::internal::GetCapturedStdout();
}

}  // namespace
