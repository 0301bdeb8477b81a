// Device utilities: the error report, allocation functions, the result deleter,
// the device guard and the stream-ordered buffer owner.
#include <cpu_device/test_hooks.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_buffer.h"
#include "utils.h"

namespace {

using cpu_device::CallRecorder;
using cpu_device::RuntimeCall;

// Checks how device memory is obtained, released and reported on when a runtime call fails. The
// fixture gives each test a fresh stream and a cleared error state, then compares the live
// allocation count at the end with the one at the start. Tests read the outcome from two sides:
// captured stderr shows the exact report text, and a CallRecorder shows which runtime calls were
// made, in what order and on which stream. This helper builds the expected report line for a given
// call site and status.
std::string report_line(const char* file, int line, cudaError_t status) {
  return "CUDA Runtime Error: " + std::string(file) + ":" + std::to_string(line) + ":" +
         std::to_string(static_cast<int>(status)) + " = " + cudaGetErrorString(status) + "\n";
}

class Utils : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu_device::clear_injected_failures();
    // Reading the last error also resets it, so an error left by earlier code cannot leak into
    // this test.
    cudaGetLastError();
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    // Taken after the stream exists, so the baseline covers whatever its creation allocated. Tests
    // compare against it instead of assuming zero.
    live_before = cpu_device::live_allocation_count();
  }
  // A test must release everything it allocated before its body ends, or the count differs here.
  // Injected failures and the error state are cleared again because some tests provoke errors on
  // purpose.
  void TearDown() override {
    EXPECT_EQ(cpu_device::live_allocation_count(), live_before) << "a device buffer leaked";
    cudaStreamDestroy(stream);
    cpu_device::clear_injected_failures();
    cudaGetLastError();
  }

  // The count is in elements, so 4 asks for 16 bytes. The caller owns the result. The check is an
  // EXPECT because ASSERT macros need a function returning void.
  float* allocate_on_stream(std::size_t count) {
    float* p = nullptr;
    EXPECT_EQ(cudaMallocAsync(&p, count * sizeof(float), stream), cudaSuccess);
    return p;
  }

  cudaStream_t stream = nullptr;
  std::size_t live_before = 0;
};

TEST_F(Utils, ReportLineIsExactAndOnlyForFailures) {
  testing::internal::CaptureStderr();
  // The capture is compared as a whole below, so any output for a success status would fail the
  // test.
  cuda_check(cudaSuccess, "src/cpp/utils.cu", 10);
  cuda_check(cudaErrorMemoryAllocation, "src/cpp/kernels/traversal.cu", 316);
  const std::string reported = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reported, "CUDA Runtime Error: src/cpp/kernels/traversal.cu:316:2 = " +
                          std::string(cudaGetErrorString(cudaErrorMemoryAllocation)) + "\n");
}

TEST_F(Utils, MacroReportsTheCallSitePathRelativeToTheSourceTree) {
  testing::internal::CaptureStderr();
  // Holds the number of the next line, so the checked call must stay directly below.
  const int line = __LINE__ + 1;
  KORVEX_CUDA_CHECK(cudaSetDevice(3));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            report_line("tests/cpp/test_utils.cpp", line, cudaErrorInvalidDevice));
}

TEST_F(Utils, AllocateAndFree) {
  float* p = korvex_cuda::cuda_allocate(100 * sizeof(float));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(cpu_device::live_allocation_count(), live_before + 1);
  // A pointer into the middle of the allocation, element 50 of 100, must resolve to its device
  // too.
  EXPECT_EQ(korvex_cuda::get_cuda_device_from_ndarray(p + 50), 0);
  korvex_cuda::cuda_free(p);
  EXPECT_EQ(cpu_device::live_allocation_count(), live_before);

  float* q = allocate_on_stream(4);
  // Created after the allocation, so the expected list holds the release alone.
  CallRecorder recorder;
  korvex_cuda::cuda_free_async(q, stream);
  EXPECT_EQ(recorder.calls(),
            (std::vector<RuntimeCall>{{.operation = "cudaFreeAsync", .stream = stream, .pointer = q}}));
}

TEST_F(Utils, FailedAllocationReturnsNullAfterOneReportLine) {
  cpu_device::inject_allocation_failure(1);
  testing::internal::CaptureStderr();
  float* p = korvex_cuda::cuda_allocate(64);
  const std::string reported = testing::internal::GetCapturedStderr();
  EXPECT_EQ(p, nullptr);
  const std::string tail = ":2 = " + std::string(cudaGetErrorString(cudaErrorMemoryAllocation)) + "\n";
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The line number inside utils.cu is left open, so edits there do not break it.
  EXPECT_EQ(reported.rfind("CUDA Runtime Error: src/cpp/utils.cu:", 0), 0u) << reported;
  // Without this guard a short report would make the subtraction below wrap around and substr
  // throw.
  ASSERT_GE(reported.size(), tail.size());
  EXPECT_EQ(reported.substr(reported.size() - tail.size()), tail);
  EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 1);
}

TEST_F(Utils, FailedReleaseIsReported) {
  // A host variable's address is no device allocation, so both releases fail and each must print
  // its own line.
  int not_device_memory = 0;
  testing::internal::CaptureStderr();
  korvex_cuda::cuda_free(&not_device_memory);
  korvex_cuda::cuda_free_async(&not_device_memory, stream);
  const std::string reported = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 2) << reported;
  EXPECT_NE(reported.find(":1 = "), std::string::npos) << reported;
}

TEST_F(Utils, NullAndEmptyReleasesMakeNoRuntimeCallAndNoReport) {
  CallRecorder recorder;
  testing::internal::CaptureStderr();
  korvex_cuda::cuda_free(nullptr);
  korvex_cuda::cuda_free_async(nullptr, stream);
  { CudaUniquePtr empty(nullptr, CudaDeleter{stream}); }
  { DeviceBuffer<float> empty; }
  { DeviceBuffer<float> zero_elements(0, stream); }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // A buffer of zero elements still asks the runtime for memory, but ends up with nothing to free.
  EXPECT_EQ(recorder.operations(), (std::vector<std::string>{"cudaMallocAsync"})) << "only the zero-size allocation";
}

TEST_F(Utils, UniquePtrReleasesOnceOnItsStream) {
  float* p = allocate_on_stream(8);
  CallRecorder recorder;
  { CudaUniquePtr result(p, CudaDeleter{stream}); }
  EXPECT_EQ(recorder.calls(),
            (std::vector<RuntimeCall>{{.operation = "cudaFreeAsync", .stream = stream, .pointer = p}}));
}

TEST_F(Utils, MovedUniquePtrTransfersPointerAndStream) {
  float* p = allocate_on_stream(8);
  CallRecorder recorder;
  {
    CudaUniquePtr source(p, CudaDeleter{stream});
    CudaUniquePtr target(std::move(source));
    EXPECT_EQ(source.get(), nullptr);
    EXPECT_EQ(target.get(), p);
    EXPECT_EQ(target.get_deleter().stream, stream);
    CudaUniquePtr assigned;
    // Move assignment must carry the deleter along with the pointer; otherwise the
    // default-constructed owner would release on its own stream instead of this one.
    assigned = std::move(target);
    EXPECT_EQ(assigned.get_deleter().stream, stream);
  }
  // Three owners leave the scope, yet one release is expected, since the moved-from ones hold
  // null.
  EXPECT_EQ(recorder.calls(),
            (std::vector<RuntimeCall>{{.operation = "cudaFreeAsync", .stream = stream, .pointer = p}}));
}

TEST_F(Utils, DeviceGuardRestoresTheDeviceOnEveryExit) {
  for (bool raise : {false, true}) {
    SCOPED_TRACE(raise ? "exception" : "normal return");
    CallRecorder recorder;
    try {
      // Ordinal 1 does not exist: its switch fails, which shows the restoring switch apart.
      CudaDeviceGuard guard(1);
      // Unwinding destroys the guard before the handler runs, so both passes must record the same
      // three calls.
      if (raise) throw std::runtime_error("step failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(recorder.calls(), (std::vector<RuntimeCall>{
                                    {.operation = "cudaGetDevice", .device = 0},
                                    {.operation = "cudaSetDevice", .device = 1},
                                    {.operation = "cudaSetDevice", .device = 0},
                                }));
    // The failed switch to device 1 leaves an error behind; clear it before the next pass.
    cudaGetLastError();
  }
}

TEST_F(Utils, DeviceBufferOwnsStreamOrderedMemory) {
  CallRecorder recorder;
  float* p = nullptr;
  {
    DeviceBuffer<float> buffer(10, stream);
    p = buffer.get();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(buffer.size(), 10u);
    EXPECT_EQ(buffer.stream(), stream);
    DeviceBuffer<float> moved = std::move(buffer);
    EXPECT_EQ(buffer.get(), nullptr);
    EXPECT_EQ(moved.get(), p);
    moved.reset();
    // The second reset, and the destructors that follow, must find nothing left to free.
    moved.reset();
  }
  EXPECT_EQ(recorder.calls(), (std::vector<RuntimeCall>{
                                  {.operation = "cudaMallocAsync", .stream = stream, .pointer = p},
                                  {.operation = "cudaFreeAsync", .stream = stream, .pointer = p},
                              }));
}

TEST_F(Utils, DeviceBufferReleasesWhenAStepRaises) {
  try {
    DeviceBuffer<unsigned> first(100, stream);
    DeviceBuffer<unsigned> second(100, stream);
    // Shows that both buffers were live, so the final count proves that unwinding released them.
    EXPECT_EQ(cpu_device::live_allocation_count(), live_before + 2);
    throw std::runtime_error("step failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(cpu_device::live_allocation_count(), live_before);
}

TEST_F(Utils, DeviceBufferAllocationFailureIsReportedThenRaises) {
  DeviceBuffer<float> first(4, stream);
  cpu_device::inject_allocation_failure(1);
  testing::internal::CaptureStderr();
  // The report must name the line that constructs the buffer, not one inside the buffer's header,
  // so the two lines must stay adjacent.
  const int line = __LINE__ + 1;
  EXPECT_THROW(DeviceBuffer<float>(4, stream), std::bad_alloc);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            report_line("tests/cpp/test_utils.cpp", line, cudaErrorMemoryAllocation));
  // With a 64-bit size_t this is 2^62 - 1 elements of 8 bytes, or 2^65 - 8 bytes, which does not
  // fit. The constructor must throw rather than allocate a wrapped size.
  EXPECT_THROW(DeviceBuffer<double>(static_cast<std::size_t>(-1) / 4, stream), std::bad_alloc) << "size overflow";
}

TEST_F(Utils, ThrustFillWritesEveryElement) {
  DeviceBuffer<float> buffer(1000, stream);
  korvex_cuda::thrust_fill_float(buffer.get(), buffer.size(), 2.5f);
  std::vector<float> host(buffer.size());
  ASSERT_EQ(cudaMemcpy(host.data(), buffer.get(), buffer.size() * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
  // 2.5 is exactly representable in binary, so exact comparison is sound.
  EXPECT_EQ(host, std::vector<float>(buffer.size(), 2.5f));
  // An empty range with a null pointer must be accepted.
  korvex_cuda::thrust_fill_float(nullptr, 0, 1.0f);
}

TEST_F(Utils, DeviceOfHostArraysIsTheDevice) {
  std::vector<float> array(3);
  // Host memory, which the runtime did not allocate, must also give device 0.
  EXPECT_EQ(korvex_cuda::get_cuda_device_from_ndarray(array.data()), 0);
}

}  // namespace
