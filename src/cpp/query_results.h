#pragma once
// What every query entry point shares: the query count limit, the result buffer allocated on the query's
// stream, and the stream handle as a stream.
#include <cuda_runtime.h>

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>

#include "utils.h"

namespace korvex {

inline constexpr std::size_t kMaxQueryCount = 0xFFFFFFFFu;

inline void check_query_count(std::size_t n) {
  if (n > kMaxQueryCount) {
    throw std::runtime_error("Too many queries: " + std::to_string(n) + " (at most " + std::to_string(kMaxQueryCount) +
                             " are supported).");
  }
}

// n floats on `stream`, released there by the result's owner. A failed allocation is reported and raises
// std::bad_alloc; the runtime's last error is cleared, so that no later launch check reports it again.
inline CudaUniquePtr allocate_result(std::size_t n, cudaStream_t stream) {
  float* data = nullptr;
  const cudaError_t status = cudaMallocAsync(&data, n * sizeof(float), stream);
  KORVEX_CUDA_CHECK(status);
  if (status != cudaSuccess) {
    cudaGetLastError();
    throw std::bad_alloc();
  }
  return CudaUniquePtr(data, CudaDeleter{stream});
}

inline cudaStream_t stream_from_handle(std::size_t handle) { return reinterpret_cast<cudaStream_t>(handle); }

}  // namespace korvex
