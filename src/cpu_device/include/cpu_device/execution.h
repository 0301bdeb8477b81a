#pragma once
// How kernels run on the CPU device, with CUDA's names: launches, the
// built-in indices, block barriers, warp collectives and dynamic shared
// memory. The device has worker_count() multiprocessors, one worker thread
// each; a worker runs one block at a time.
#include <cpu_device/exec_builtins.h>
#include <cpu_device/exec_debug.h>
#include <cpu_device/exec_launch.h>
#include <cpu_device/exec_sync.h>
#include <cpu_device/exec_warp.h>

namespace cpu_device {

/// Multiprocessors of the device: the hardware threads, at least 2.
int worker_count();

namespace detail {
inline thread_local void* dynamic_shared_base = nullptr;
}

/// The running block's dynamic shared memory: as many bytes as the launch
/// asked for, aligned to 128 bytes.
inline void* dynamic_shared_memory() { return detail::dynamic_shared_base; }

}  // namespace cpu_device
