// Failures during a build on the CPU device: an allocation that fails at any point of any factory raises
// std::bad_alloc and leaves no device memory behind, and refused counts allocate nothing at all.
#include <cpu_device/test_hooks.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "geometry.h"
#include "korvex_cuda.h"
#include "reference/device_copy.h"
#include "reference/meshes.h"
#include "tree_checks.h"

namespace {

using reference::DeviceCopy;

struct Inputs {
  reference::Mesh mesh = reference::torus(2.0, 0.5, 10, 10);  // 200 triangles: every step has work
  DeviceCopy<float> soup{reference::triangle_rows(mesh)};
  DeviceCopy<float> vertices{tree_checks::flatten(mesh.vertices)};
  DeviceCopy<unsigned> indices{tree_checks::flatten(mesh.faces)};
  DeviceCopy<float> positions{std::vector<float>(vertices.download())};
  DeviceCopy<float> normals{std::vector<float>(3 * mesh.vertices.size(), 0.25f)};
};

struct Factory {
  const char* name;
  std::function<void(const Inputs&)> build;
};

const Factory kFactories[] = {
    {"CreateFromTriangles",
     [](const Inputs& in) { KorvexBackend<Triangle>::CreateFromTriangles(in.soup.get(), in.mesh.faces.size(), 0); }},
    {"CreateFromMesh",
     [](const Inputs& in) {
       KorvexBackend<Triangle>::CreateFromMesh(in.vertices.get(), in.mesh.vertices.size(), in.indices.get(),
                                               in.mesh.faces.size(), 0);
     }},
    {"CreateFromPoints",
     [](const Inputs& in) {
       KorvexBackend<PointNormal>::CreateFromPoints(in.positions.get(), in.normals.get(), in.mesh.vertices.size(), 0);
     }},
    {"CreateForSolver",
     [](const Inputs& in) {
       KorvexBackend<PointNormal>::CreateForSolver(in.positions.get(), in.mesh.vertices.size(), 0);
     }},
};

TEST(BuildFaults, EveryFailedAllocationRaisesAndLeaksNothing) {
  const Inputs inputs;
  const std::size_t baseline = cpu_device::live_allocation_count();
  for (const Factory& factory : kFactories) {
    int failures = 0;
    for (int k = 1;; ++k) {
      cpu_device::inject_allocation_failure(k);
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      bool raised = false;
      try {
        factory.build(inputs);
      } catch (const std::bad_alloc&) {
        raised = true;
      }
      testing::internal::GetCapturedStdout();
      const std::string report = testing::internal::GetCapturedStderr();
      cpu_device::clear_injected_failures();
      EXPECT_EQ(cpu_device::live_allocation_count(), baseline) << factory.name << ", allocation " << k;
      if (!raised) break;  // k is past the build's last allocation
      EXPECT_NE(report.find("CUDA Runtime Error: "), std::string::npos) << factory.name << ", allocation " << k;
      ++failures;
      ASSERT_LT(k, 200) << factory.name << " never completes";
    }
    EXPECT_GE(failures, 20) << factory.name << ": every allocation of the build must have been tried";
  }
}

TEST(BuildFaults, RefusedCountsMakeNoDeviceCall) {
  const float* any = reinterpret_cast<const float*>(16);
  const std::size_t too_many = std::size_t(1) << 32;
  const std::function<void()> refused[] = {
      [&] { KorvexBackend<Triangle>::CreateFromTriangles(any, too_many, 0); },
      [&] { KorvexBackend<PointNormal>::CreateFromPoints(any, any, too_many, 0); },
      [&] { KorvexBackend<PointNormal>::CreateForSolver(any, too_many, 0); },
      [&] { KorvexBackend<Triangle>::CreateFromMesh(any, 3, reinterpret_cast<const unsigned*>(any), 1u << 31, 0); },
  };
  testing::internal::CaptureStdout();
  for (const auto& create : refused) {
    const cpu_device::CallRecorder recorder;
    EXPECT_THROW(create(), std::runtime_error);
    for (const std::string& operation : recorder.operations()) {
      EXPECT_TRUE(operation == "cudaGetDevice" || operation == "cudaSetDevice") << operation;
    }
  }
  testing::internal::GetCapturedStdout();
}

TEST(BuildFaults, EmptySurfaceAllocatesNothing) {
  const cpu_device::CallRecorder recorder;
  testing::internal::CaptureStdout();
  { const auto backend = KorvexBackend<Triangle>::CreateFromTriangles(nullptr, 0, 0); }
  testing::internal::GetCapturedStdout();
  const std::vector<std::string> operations = recorder.operations();
  EXPECT_EQ(std::count(operations.begin(), operations.end(), "launch"), 0);
  for (const cpu_device::RuntimeCall& call : recorder.calls()) {
    if (call.operation == "cudaMallocAsync") {
      EXPECT_EQ(call.pointer, nullptr) << "an allocation of an empty surface";
    }
  }
}

}  // namespace
