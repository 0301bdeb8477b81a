#pragma once
// Thrust execution policy for work ordered on a stream. On a GPU: the CUDA
// system on that stream. On the CPU device every queued operation is complete
// when its call returns, so the stream is drained and Thrust runs on OpenMP
// (or, for small work, on the calling thread).
#include <cuda_runtime.h>

#include <cstddef>

#if defined(KORVEX_DEVICE_CPU)
#include <thrust/execution_policy.h>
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

#if defined(KORVEX_DEVICE_CPU)
/// Elements below which a Thrust step runs on the calling thread: waking an OpenMP team costs more (tens of
/// microseconds, far more on a busy machine) than such a step takes alone.
inline constexpr std::size_t kSequentialThrustElements = 4096;
#endif

/// Returns step(policy) for a Thrust step over `count` elements ordered on `stream`: thrust_on(stream)'s
/// policy, except on the CPU device for fewer than kSequentialThrustElements, where it is thrust::seq. Only
/// for steps whose result does not depend on how the work is split (elementwise steps, stable sorts, minimum
/// and maximum reductions).
template <class Step>
decltype(auto) thrust_step(cudaStream_t stream, std::size_t count, Step&& step) {
#if defined(KORVEX_DEVICE_CPU)
  if (count < kSequentialThrustElements) {
    cudaStreamSynchronize(stream);
    return step(thrust::seq);
  }
#else
  (void)count;
#endif
  return step(thrust_on(stream));
}

}  // namespace korvex
