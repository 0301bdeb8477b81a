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

#if defined(KORVEX_DEVICE_CPU)
/// Marks the calling thread as one that runs OpenMP teams. The OpenMP runtime's teams do not survive a fork:
/// a forked child of such a thread runs its OpenMP work on that thread alone (instead of hanging).
void note_openmp_use();
#endif

inline auto thrust_on(cudaStream_t stream) {
#if defined(KORVEX_DEVICE_CPU)
  cudaStreamSynchronize(stream);
  note_openmp_use();
  return thrust::omp::par;
#else
  return thrust::cuda::par_nosync.on(stream);
#endif
}

}  // namespace korvex
