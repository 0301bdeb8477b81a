#pragma once
// Test support: a device copy of a host vector, released when it goes out of scope.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace reference {

template <class T>
class DeviceCopy {
 public:
  explicit DeviceCopy(const std::vector<T>& host) : count_(host.size()) {
    if (allocate()) {
      EXPECT_EQ(cudaMemcpy(data_, host.data(), bytes(), cudaMemcpyHostToDevice), cudaSuccess);
    }
  }
  /// `count` elements, every byte set to `fill` (to show which ones a kernel writes).
  DeviceCopy(std::size_t count, unsigned char fill) : count_(count) {
    if (allocate()) {
      EXPECT_EQ(cudaMemset(data_, fill, bytes()), cudaSuccess);
    }
  }
  DeviceCopy(const DeviceCopy&) = delete;
  DeviceCopy& operator=(const DeviceCopy&) = delete;
  ~DeviceCopy() {
    if (data_) cudaFree(data_);
  }

  T* get() const { return data_; }
  std::vector<T> download() const {
    std::vector<T> host(count_);
    if (count_ > 0) {
      EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      EXPECT_EQ(cudaMemcpy(host.data(), data_, bytes(), cudaMemcpyDeviceToHost), cudaSuccess);
    }
    return host;
  }

 private:
  std::size_t bytes() const { return count_ * sizeof(T); }
  bool allocate() {
    if (count_ == 0) return false;
    EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&data_), bytes()), cudaSuccess);
    return data_ != nullptr;
  }

  std::size_t count_ = 0;
  T* data_ = nullptr;
};

}  // namespace reference
