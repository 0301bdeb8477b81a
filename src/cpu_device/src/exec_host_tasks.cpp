// Host tasks as a launch of one-thread blocks, one block per worker: the pool's launches hand them out, wake
// the workers and wait for them, and set the kernels' floating-point mode.
#include <cpu_device/execution.h>
#include <cpu_device/host_tasks.h>

#include <algorithm>
#include <cstdlib>

#include "exec_block.h"
#include "exec_launch_state.h"
#include "exec_worker_pool.h"

namespace cpu_device {
namespace {

struct HostTask {
  void (*task)(void* context, unsigned worker);
  void* context;

  static void run_thread(const void* self) {
    const auto& host_task = *static_cast<const HostTask*>(self);
    host_task.task(host_task.context, blockIdx.x);
  }
};

}  // namespace

void run_on_workers(void (*task)(void* context, unsigned index), void* context, unsigned tasks) {
  detail::refuse_inside_kernel(
      "host tasks were started inside a kernel or host task, which the CPU device does not support");
  if (tasks == 0) return;
  detail::WorkerPool& pool = detail::WorkerPool::instance();
  const HostTask host_task{task, context};
  const detail::KernelLaunch launch{.operation = "host tasks",
                                    .grid = dim3(std::min(tasks, pool.size())),
                                    .block = dim3(1),
                                    .dynamic_shared_bytes = 0,
                                    .stream = nullptr,
                                    .cooperative = false,
                                    .run_thread = &HostTask::run_thread,
                                    .bound_kernel = &host_task};
  detail::LaunchState state(launch, DebugMode{});
  pool.run(state);
  // Only a refused call inside a task fails these blocks; the caller must not go on with work left undone.
  if (state.failed.load()) std::abort();
}

}  // namespace cpu_device
