#pragma once
// Device utilities under every host-side part: the report of failed CUDA runtime
// calls, allocation functions, a device fill, the device owning a pointer, the
// stream-ordered deleter of query results and the current-device guard.
#include <cuda_runtime.h>

#include <cstddef>
#include <memory>

/// Writes "CUDA Runtime Error: <file>:<line>:<code> = <text>" to standard error when
/// `status` is a failure, then returns, so the caller goes on with its next step.
void cuda_check(cudaError_t status, const char* file, int line);

/// Tests the status of a runtime call and reports a failure with the call's location.
#define KORVEX_CUDA_CHECK(expr) cuda_check((expr), __FILE__, __LINE__)

namespace korvex_cuda {

/// cudaMalloc of `bytes`; null (after the report) when the allocation fails.
float* cuda_allocate(std::size_t bytes);
/// cudaFree, reporting a failure; a null pointer makes no runtime call.
void cuda_free(void* pointer);
/// cudaFreeAsync on `stream`, reporting a failure; a null pointer makes no runtime call.
void cuda_free_async(void* pointer, cudaStream_t stream);
/// Sets pointer[0 .. n-1] to `value` with Thrust on the legacy default stream and waits for
/// it. Failures raise Thrust's errors (std::runtime_error, std::bad_alloc).
void thrust_fill_float(float* pointer, std::size_t n, float value);
/// Ordinal of the device that owns `data` (any pointer into an array); -1, after the
/// report, when the runtime cannot tell.
int get_cuda_device_from_ndarray(const void* data);
/// Makes `device` current, or throws std::runtime_error with the runtime's text for the failure (no driver,
/// no device, a bad ordinal), so that nothing is allocated or launched on a device that cannot work.
void require_usable_device(int device);

}  // namespace korvex_cuda

/// Releases a device buffer with cudaFreeAsync on `stream`, in order after the work
/// queued there before; a null pointer is ignored. The release status is not tested.
struct CudaDeleter {
  cudaStream_t stream = nullptr;

  void operator()(void* pointer) const;
};

/// A query result: Q floats of device memory, released on the query's stream.
using CudaUniquePtr = std::unique_ptr<float, CudaDeleter>;

/// Makes `device` current for the calling host thread while it lives, and the device
/// that was current before once it ends, also when an exception passes. The status
/// codes of these calls are not tested.
class CudaDeviceGuard {
 public:
  explicit CudaDeviceGuard(int device);
  ~CudaDeviceGuard();
  CudaDeviceGuard(const CudaDeviceGuard&) = delete;
  CudaDeviceGuard& operator=(const CudaDeviceGuard&) = delete;

 private:
  int previous_device_ = 0;
};
