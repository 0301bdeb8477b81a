// Launch validation and the launch entry point.
#include <cpu_device/execution.h>
#include <cpu_device/runtime_hooks.h>

#include "exec_block.h"
#include "exec_launch_state.h"
#include "exec_worker_pool.h"

namespace cpu_device {

// Checks a kernel launch against the device limits, runs it on the worker pool and turns the
// outcome into a CUDA error code. Launches that pass validation share one LaunchState among the
// workers, and its failed flag carries a block's failure back to the caller. Both entry points
// record the call first and its status last.
int worker_count() { return static_cast<int>(detail::WorkerPool::instance().size()); }

namespace detail {
namespace {

cudaError_t validate(const KernelLaunch& launch) {
  if (launch.run_thread == nullptr) return cudaErrorInvalidDeviceFunction;
  const cudaDeviceProp& device = device_properties();
  const dim3 block = launch.block;
  const dim3 grid = launch.grid;
  // Widened before multiplying: 65536 x 65536 x 1 would wrap to 0 in 32 bits and pass the thread
  // limit.
  const std::uint64_t block_threads = std::uint64_t{block.x} * block.y * block.z;
  if (block.x == 0 || block.y == 0 || block.z == 0 || block.x > unsigned(device.maxThreadsDim[0]) ||
      block.y > unsigned(device.maxThreadsDim[1]) || block.z > unsigned(device.maxThreadsDim[2]) ||
      block_threads > unsigned(device.maxThreadsPerBlock)) {
    return cudaErrorInvalidConfiguration;
  }
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || grid.x > unsigned(device.maxGridSize[0]) ||
      grid.y > unsigned(device.maxGridSize[1]) || grid.z > unsigned(device.maxGridSize[2])) {
    return cudaErrorInvalidConfiguration;
  }
  if (launch.dynamic_shared_bytes > device.sharedMemPerBlock) return cudaErrorInvalidValue;
  if (!is_valid_stream(launch.stream)) return cudaErrorInvalidResourceHandle;
  // One block per worker at a time: a cooperative grid must fit on the workers at once.
  if (launch.cooperative && std::uint64_t{grid.x} * grid.y * grid.z > std::uint64_t(worker_count())) {
    // Blocks waiting in the grid barrier keep their workers: with 6 workers, a 4x2x1 grid would
    // leave two blocks unstarted and six waiting for them.
    return cudaErrorCooperativeLaunchTooLarge;
  }
  return cudaSuccess;
}

}  // namespace

cudaError_t run_launch(const KernelLaunch& launch) {
  record_call(launch.operation, launch.stream);
  // Does not return when called from a running block.
  refuse_inside_kernel("a kernel launched a kernel, which the CPU device does not support");
  cudaError_t status = validate(launch);
  // Asked only after validation succeeds, so an invalid launch keeps its own error code.
  if (status == cudaSuccess && take_injected_launch_failure()) status = cudaErrorLaunchFailure;
  if (status == cudaSuccess) {
    // Holds a reference to launch, which must therefore outlive the run.
    LaunchState state(launch, debug_mode());
    WorkerPool::instance().run(state);
    if (state.failed.load()) status = cudaErrorLaunchFailure;
  }
  record_error(status);
  return status;
}

// Reports a launch without running or validating anything; the given status is recorded and
// returned unchanged.
cudaError_t refuse_launch(const char* operation, cudaStream_t stream, cudaError_t status) {
  record_call(operation, stream);
  record_error(status);
  return status;
}

}  // namespace detail
}  // namespace cpu_device
