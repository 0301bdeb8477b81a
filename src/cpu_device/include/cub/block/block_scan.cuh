#pragma once
// cub::BlockScan for the CPU device, with CUB's interface: a block-wide scan
// of one item per thread, in linear thread order. Raking: every thread stores
// its item in shared memory; the lanes of warp 0 each reduce a contiguous
// segment serially, scan the segment totals with shuffles and write the
// segment's exclusive prefixes back; every thread reads its own. Integer
// results equal CUB's; floating-point sums may associate differently.
// All algorithm variants are computed this way.
#include <cuda_runtime.h>

#include <cub/thread/thread_operators.cuh>

namespace cub {

enum BlockScanAlgorithm { BLOCK_SCAN_RAKING, BLOCK_SCAN_RAKING_MEMOIZE, BLOCK_SCAN_WARP_SCANS };

template <typename T, int BLOCK_DIM_X, BlockScanAlgorithm ALGORITHM = BLOCK_SCAN_RAKING, int BLOCK_DIM_Y = 1,
          int BLOCK_DIM_Z = 1>
class BlockScan {
  static constexpr int BLOCK_THREADS = BLOCK_DIM_X * BLOCK_DIM_Y * BLOCK_DIM_Z;
  // Segments of equal length, none empty, raked by at most one warp.
  static constexpr int SEGMENT_LENGTH = (BLOCK_THREADS + 31) / 32;
  static constexpr int RAKING_THREADS = (BLOCK_THREADS + SEGMENT_LENGTH - 1) / SEGMENT_LENGTH;
  static constexpr unsigned RAKING_MASK = RAKING_THREADS == 32 ? 0xffffffffu : (1u << RAKING_THREADS) - 1;

  struct Storage {
    T items[BLOCK_THREADS];
    T aggregate;
  };

 public:
  /// Shared memory for one scan at a time; a block barrier must separate reuses.
  struct TempStorage {
    Storage storage;
  };

  __device__ explicit BlockScan(TempStorage& temp_storage)
      : storage_(temp_storage.storage),
        linear_tid_(static_cast<int>(threadIdx.x + BLOCK_DIM_X * (threadIdx.y + BLOCK_DIM_Y * threadIdx.z))) {}

  /// output = sum of the inputs of all threads before this one (0 for thread 0).
  __device__ void ExclusiveSum(T input, T& output) {
    T block_aggregate;
    ExclusiveScan(input, output, T{}, Sum(), block_aggregate);
  }
  /// Also block_aggregate = sum of all inputs, in every thread.
  __device__ void ExclusiveSum(T input, T& output, T& block_aggregate) {
    ExclusiveScan(input, output, T{}, Sum(), block_aggregate);
  }

  template <class ScanOp>
  __device__ void ExclusiveScan(T input, T& output, T initial_value, ScanOp scan_op) {
    T block_aggregate;
    ExclusiveScan(input, output, initial_value, scan_op, block_aggregate);
  }
  /// output = scan_op over initial_value and the inputs before this thread;
  /// block_aggregate = scan_op over all inputs (without initial_value).
  template <class ScanOp>
  __device__ void ExclusiveScan(T input, T& output, T initial_value, ScanOp scan_op, T& block_aggregate) {
    storage_.items[linear_tid_] = input;
    __syncthreads();
    if (linear_tid_ < RAKING_THREADS) rake(initial_value, scan_op);
    __syncthreads();
    output = storage_.items[linear_tid_];
    block_aggregate = storage_.aggregate;
  }

 private:
  template <class ScanOp>
  __device__ void rake(T initial_value, ScanOp scan_op) {
    const int first = linear_tid_ * SEGMENT_LENGTH;
    const int end = first + SEGMENT_LENGTH < BLOCK_THREADS ? first + SEGMENT_LENGTH : BLOCK_THREADS;
    T inclusive = storage_.items[first];
    for (int i = first + 1; i < end; ++i) inclusive = scan_op(inclusive, storage_.items[i]);
    for (int offset = 1; offset < RAKING_THREADS; offset *= 2) {
      const T before = __shfl_up_sync(RAKING_MASK, inclusive, offset);
      if (linear_tid_ >= offset) inclusive = scan_op(before, inclusive);
    }
    const T before = __shfl_up_sync(RAKING_MASK, inclusive, 1);
    T running = linear_tid_ == 0 ? initial_value : scan_op(initial_value, before);
    if (linear_tid_ == RAKING_THREADS - 1) storage_.aggregate = inclusive;
    for (int i = first; i < end; ++i) {
      const T item = storage_.items[i];
      storage_.items[i] = running;
      running = scan_op(running, item);
    }
  }

  Storage& storage_;
  int linear_tid_;
};

}  // namespace cub
