#pragma once
// What one OS thread needs to run blocks of launches: its fibers, its block
// and its dynamic shared memory. Pool workers and the launching host thread
// each have one.
#include <csetjmp>
#include <cstddef>
#include <memory>

#include "exec_block.h"
#include "exec_launch_state.h"
#include "fiber.h"

namespace cpu_device::detail {

class Worker {
 public:
  static Worker& on_this_thread();

  /// Takes blocks of `launch` in index order and runs them, until none is left
  /// or the launch has failed.
  void run_blocks(LaunchState& launch);

 private:
  Worker();
  void take_blocks(LaunchState& launch);
  void prepare_dynamic_shared(std::size_t bytes);

  struct SharedDeleter {
    void operator()(std::byte* memory) const;
  };

  FiberPool fibers_;
  std::jmp_buf abort_point_;
  Block block_;
  std::unique_ptr<std::byte, SharedDeleter> dynamic_shared_;
  std::size_t dynamic_shared_bytes_ = 0;
};

}  // namespace cpu_device::detail
