#pragma once
// DeviceBuffer<T>: sole owner of `count` elements of device memory allocated on a
// stream (cudaMallocAsync) and released on the same stream (cudaFreeAsync), so that
// build and query temporaries are released also when a step raises.
#include <cuda_runtime.h>

#include <cstddef>
#include <new>
#include <source_location>
#include <utility>

#include "utils.h"

namespace korvex {

/// `bytes` of device memory allocated in order on `stream` (null for 0 bytes). A failure is reported with the
/// caller's location and raises std::bad_alloc; the runtime's last error is cleared first, so that no later
/// launch check reports it again.
inline void* allocate_on_stream(std::size_t bytes, cudaStream_t stream,
                                std::source_location where = std::source_location::current()) {
  void* data = nullptr;
  const cudaError_t status = cudaMallocAsync(&data, bytes, stream);
  cuda_check(status, where.file_name(), static_cast<int>(where.line()));
  if (status != cudaSuccess) {
    cudaGetLastError();
    throw std::bad_alloc();
  }
  return data;
}

}  // namespace korvex

template <class T>
class DeviceBuffer {
 public:
  DeviceBuffer() = default;

  /// Allocates `count` elements in order on `stream`. A failed allocation is reported
  /// with the caller's location and then raises std::bad_alloc, so no kernel ever
  /// receives a null buffer. Zero elements give an empty buffer (null pointer).
  DeviceBuffer(std::size_t count, cudaStream_t stream, std::source_location where = std::source_location::current())
      : stream_(stream) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    data_ = static_cast<T*>(korvex::allocate_on_stream(count * sizeof(T), stream, where));
    count_ = count;
  }

  DeviceBuffer(DeviceBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), count_(std::exchange(other.count_, 0)), stream_(other.stream_) {}

  DeviceBuffer& operator=(DeviceBuffer&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      count_ = std::exchange(other.count_, 0);
      stream_ = other.stream_;
    }
    return *this;
  }

  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;

  ~DeviceBuffer() { reset(); }

  /// Releases the memory in order on its stream (a failure is reported); the buffer is
  /// empty afterwards. An empty buffer makes no runtime call.
  void reset(std::source_location where = std::source_location::current()) {
    if (data_ == nullptr) return;
    cuda_check(cudaFreeAsync(data_, stream_), where.file_name(), static_cast<int>(where.line()));
    data_ = nullptr;
    count_ = 0;
  }

  T* get() const { return data_; }
  std::size_t size() const { return count_; }
  cudaStream_t stream() const { return stream_; }

 private:
  T* data_ = nullptr;
  std::size_t count_ = 0;
  cudaStream_t stream_ = nullptr;
};
