#pragma once
// Shared by the runtime's source files.
#include <cpu_device/runtime_hooks.h>
#include <cpu_device/test_hooks.h>

namespace cpu_device {

/// Makes a failing status the calling thread's last error; returns the status.
inline cudaError_t record_result(cudaError_t status) {
  record_error(status);
  return status;
}

/// True when a test asked for this allocation to fail (counts down the injected request).
bool take_injected_allocation_failure();

/// The host's physical memory.
std::size_t physical_memory_bytes();

/// What the machine has available now, less a margin for everything else that runs.
std::size_t machine_room_bytes();

/// False when `bytes` more would not fit into machine_room_bytes() (small allocations are not checked).
bool machine_can_hold(std::size_t bytes);

}  // namespace cpu_device
