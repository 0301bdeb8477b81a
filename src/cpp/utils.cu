#include <thrust/fill.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "thrust_policy.h"
#include "utils.h"

void cuda_check(cudaError_t status, const char* file, int line) {
  if (status == cudaSuccess) return;
  std::fprintf(stderr, "CUDA Runtime Error: %s:%i:%d = %s\n", file, line, static_cast<int>(status),
               cudaGetErrorString(status));
}

namespace korvex_cuda {

float* cuda_allocate(std::size_t bytes) {
  float* pointer = nullptr;
  KORVEX_CUDA_CHECK(cudaMalloc(&pointer, bytes));
  return pointer;
}

void cuda_free(void* pointer) {
  if (pointer == nullptr) return;
  KORVEX_CUDA_CHECK(cudaFree(pointer));
}

void cuda_free_async(void* pointer, cudaStream_t stream) {
  if (pointer == nullptr) return;
  KORVEX_CUDA_CHECK(cudaFreeAsync(pointer, stream));
}

void thrust_fill_float(float* pointer, std::size_t n, float value) {
  thrust::fill_n(korvex::thrust_on(0), pointer, n, value);
  const cudaError_t status = cudaStreamSynchronize(0);
  if (status != cudaSuccess) {
    throw std::runtime_error(std::string("parallel_for: failed to synchronize: ") + cudaGetErrorString(status));
  }
}

int get_cuda_device_from_ndarray(const void* data) {
  cudaPointerAttributes attributes{};
  const cudaError_t status = cudaPointerGetAttributes(&attributes, data);
  KORVEX_CUDA_CHECK(status);
  return status == cudaSuccess ? attributes.device : -1;
}

void require_usable_device(int device) {
  const cudaError_t status = cudaSetDevice(device);
  if (status == cudaSuccess) return;
  cudaGetLastError();  // the failure is raised here; later launch checks must not report it again
  throw std::runtime_error(cudaGetErrorString(status));
}

}  // namespace korvex_cuda

void CudaDeleter::operator()(void* pointer) const {
  if (pointer != nullptr) cudaFreeAsync(pointer, stream);
}

CudaDeviceGuard::CudaDeviceGuard(int device) {
  cudaGetDevice(&previous_device_);
  cudaSetDevice(device);
}

CudaDeviceGuard::~CudaDeviceGuard() { cudaSetDevice(previous_device_); }
