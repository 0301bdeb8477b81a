#pragma once
// cub::WarpReduce for the CPU device, with CUB's interface: a reduction over
// the lanes of a (logical) warp by shuffles down, offsets 1, 2, 4, ... as in
// CUB's shuffle variant; a lane whose partner lies past the logical warp keeps
// its value. The result is valid in the first lane of each logical warp.
#include <cuda_runtime.h>

#include <cub/thread/thread_operators.cuh>

namespace cub {

template <typename T, int LOGICAL_WARP_THREADS = 32>
class WarpReduce {
  static_assert(LOGICAL_WARP_THREADS >= 1 && LOGICAL_WARP_THREADS <= 32 &&
                    (LOGICAL_WARP_THREADS & (LOGICAL_WARP_THREADS - 1)) == 0,
                "a logical warp has a power-of-two number of lanes, at most 32");

 public:
  /// Shuffles need no shared memory.
  struct TempStorage {};

  __device__ explicit WarpReduce(TempStorage&)
      : lane_((threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z)) % 32) {}

  template <class ReductionOp>
  __device__ T Reduce(T input, ReductionOp reduction_op) {
    const unsigned logical_lane = lane_ % LOGICAL_WARP_THREADS;
    const unsigned member_mask =
        LOGICAL_WARP_THREADS == 32 ? 0xffffffffu : ((1u << LOGICAL_WARP_THREADS) - 1) << (lane_ - logical_lane);
    T value = input;
    for (int offset = 1; offset < LOGICAL_WARP_THREADS; offset *= 2) {
      const T partner = __shfl_down_sync(member_mask, value, offset, LOGICAL_WARP_THREADS);
      if (logical_lane + offset < LOGICAL_WARP_THREADS) value = reduction_op(value, partner);
    }
    return value;
  }

  __device__ T Sum(T input) { return Reduce(input, cub::Sum()); }

 private:
  unsigned lane_;
};

}  // namespace cub
