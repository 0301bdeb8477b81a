#pragma once
// What every query entry point shares: the query count limit, the result buffer allocated on the query's
// stream, the caller's stream handle checked to be a live stream, the chunk sizes of the work, and the end of a
// query on its stream.
#include <cuda_runtime.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>

#include "device_buffer.h"
#include "query_chunks.h"
#include "utils.h"

namespace korvex {

inline constexpr std::size_t kMaxQueryCount = 0xFFFFFFFFu;

inline void check_query_count(std::size_t n) {
  if (n > kMaxQueryCount) {
    throw std::runtime_error("Too many queries: " + std::to_string(n) + " (at most " + std::to_string(kMaxQueryCount) +
                             " are supported).");
  }
}

// n floats on `stream`, released there by the result's owner; a failed allocation raises std::bad_alloc.
inline CudaUniquePtr allocate_result(std::size_t n, cudaStream_t stream) {
  return CudaUniquePtr(static_cast<float*>(allocate_on_stream(n * sizeof(float), stream)), CudaDeleter{stream});
}

// The caller's stream, refused before any work is queued on it unless it is a live stream (or the legacy or
// per-thread default stream).
inline cudaStream_t live_stream(std::size_t handle) {
  const auto stream = reinterpret_cast<cudaStream_t>(handle);
  const cudaError_t status = cudaStreamQuery(stream);
  if (status == cudaSuccess || status == cudaErrorNotReady) return stream;
  cudaGetLastError();
  throw std::runtime_error("Invalid CUDA stream handle " + std::to_string(handle) + ": it is not a live stream.");
}

// Chunks of 2^12 queries (128 warps) still occupy every worker of the CPU device; tree walks start there and
// grow their chunks while they are quick. At most 2^20 bound the sort temporaries to 12 MiB.
inline constexpr std::size_t kSmallestChunk = std::size_t{1} << 12;
inline constexpr std::size_t kLargestChunk = std::size_t{1} << 20;
inline constexpr ChunkSizes kTreeWalkChunks{kSmallestChunk, kSmallestChunk, kLargestChunk};

// Brute force: each query costs one evaluation per primitive, so the first chunk is sized by the surface.
inline ChunkSizes brute_force_chunks(std::size_t primitives) {
  return {(std::size_t{1} << 26) / std::max<std::size_t>(primitives, 1), kSmallestChunk, kLargestChunk};
}

// Ends a query on its stream once its last chunk is queued: records the query's event (the destructor waits
// for it). When a chunk raises, the chunks queued before still read the queries and the backend's buffers:
// it then also waits for them, so that nothing of the query runs on once the caller has seen the error.
template <class RecordEvent>
class QueryEnd {
 public:
  QueryEnd(cudaStream_t stream, RecordEvent record_event) : stream_(stream), record_event_(record_event) {}
  QueryEnd(QueryEnd const&) = delete;
  QueryEnd& operator=(QueryEnd const&) = delete;
  ~QueryEnd() {
    if (std::uncaught_exceptions() > exceptions_) KORVEX_CUDA_CHECK(cudaStreamSynchronize(stream_));
    record_event_();
  }

 private:
  cudaStream_t stream_;
  RecordEvent record_event_;
  int exceptions_ = std::uncaught_exceptions();
};

}  // namespace korvex
