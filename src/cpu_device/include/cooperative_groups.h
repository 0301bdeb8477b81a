#pragma once
// CUDA's cooperative groups for the CPU device: the grid of a launch and the
// thread block. grid_group::sync() needs a cooperative launch
// (cudaLaunchCooperativeKernel, all blocks resident at once): a block barrier,
// then a barrier across the workers with full fences. Elsewhere it ends the
// launch with cudaErrorLaunchFailure.
#include <cpu_device/exec_builtins.h>
#include <cpu_device/exec_sync.h>

#include <source_location>

namespace cooperative_groups {

class thread_block {
 public:
  void sync(const std::source_location site = std::source_location::current()) const {
    cpu_device::detail::block_barrier(cpu_device::detail::BarrierKind::sync, 0, site);
  }
  unsigned long long thread_rank() const { return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z); }
  unsigned long long num_threads() const {
    return static_cast<unsigned long long>(blockDim.x) * blockDim.y * blockDim.z;
  }
  unsigned long long size() const { return num_threads(); }
  dim3 group_index() const { return blockIdx; }
  dim3 thread_index() const { return threadIdx; }
  dim3 group_dim() const { return blockDim; }
};

class grid_group {
 public:
  void sync(const std::source_location site = std::source_location::current()) const {
    cpu_device::detail::block_barrier(cpu_device::detail::BarrierKind::grid, 0, site);
  }
  unsigned long long block_rank() const {
    return blockIdx.x + static_cast<unsigned long long>(gridDim.x) * (blockIdx.y + gridDim.y * blockIdx.z);
  }
  unsigned long long num_blocks() const { return static_cast<unsigned long long>(gridDim.x) * gridDim.y * gridDim.z; }
  unsigned long long thread_rank() const {
    return block_rank() * thread_block().num_threads() + thread_block().thread_rank();
  }
  unsigned long long num_threads() const { return num_blocks() * thread_block().num_threads(); }
  unsigned long long size() const { return num_threads(); }
  dim3 group_dim() const { return gridDim; }
};

inline thread_block this_thread_block() { return {}; }
inline grid_group this_grid() { return {}; }

template <class Group>
void sync(const Group& group, const std::source_location site = std::source_location::current()) {
  group.sync(site);
}

}  // namespace cooperative_groups
