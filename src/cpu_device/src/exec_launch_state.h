#pragma once
// What the workers share while they run one launch.
#include <cpu_device/exec_debug.h>
#include <cpu_device/exec_launch.h>

#include <atomic>
#include <cstdint>

#include "exec_grid_barrier.h"

namespace cpu_device::detail {

struct LaunchState {
  LaunchState(const KernelLaunch& request, DebugMode debug)
      : request(request),
        block_count(std::uint64_t{request.grid.x} * request.grid.y * request.grid.z),
        threads_per_block(request.block.x * request.block.y * request.block.z),
        debug(debug),
        grid_barrier(block_count) {}

  const KernelLaunch& request;
  const std::uint64_t block_count;
  const unsigned threads_per_block;
  const DebugMode debug;
  std::atomic<std::uint64_t> next_block{0};  // blocks are handed out in increasing index order
  std::atomic<bool> failed{false};           // set once, by the block that reports the failure
  GridBarrier grid_barrier;
};

}  // namespace cpu_device::detail
