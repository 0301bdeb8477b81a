#pragma once
// Thrust execution policy for work ordered on a stream. On a GPU: the CUDA
// system on that stream. On the CPU device every queued operation is complete
// when its call returns, so the stream is drained and Thrust runs on OpenMP.
#include <cuda_runtime.h>

#if defined(KORVEX_DEVICE_CPU)
#include <thrust/system/omp/execution_policy.h>
#else
#include <thrust/system/cuda/execution_policy.h>
#endif

namespace korvex {

inline auto thrust_on(cudaStream_t stream) {
#if defined(KORVEX_DEVICE_CPU)
  cudaStreamSynchronize(stream);
  return thrust::omp::par;
#else
  return thrust::cuda::par_nosync.on(stream);
#endif
}

}  // namespace korvex
