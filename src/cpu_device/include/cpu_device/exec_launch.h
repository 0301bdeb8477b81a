#pragma once
// Kernel launches on the CPU device. A launch is complete when its call
// returns: the grid's blocks are handed to the workers in increasing index
// order, each worker running one block at a time. The arguments are copied
// into the launch, converted to the kernel's parameter types, as a <<<...>>>
// launch does; each CUDA thread receives its own copy.
#include <cuda_runtime_api.h>

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace cpu_device {

namespace detail {

/// A launch with its arguments bound, in a form the engine runs without templates.
struct KernelLaunch {
  const char* operation;  // "launch" or "cooperative launch"
  dim3 grid;
  dim3 block;
  std::size_t dynamic_shared_bytes;
  cudaStream_t stream;
  bool cooperative;
  void (*run_thread)(const void* bound_kernel);  // one CUDA thread; null when there is no kernel
  const void* bound_kernel;
};

/// Validates and runs a launch; the status is recorded as the last error and returned.
cudaError_t run_launch(const KernelLaunch& launch);
/// Records and returns `status` for a launch call refused before it could be described.
cudaError_t refuse_launch(const char* operation, cudaStream_t stream, cudaError_t status);

template <class... Params>
struct BoundKernel {
  void (*kernel)(Params...);
  std::tuple<std::decay_t<Params>...> arguments;

  static void run_thread(const void* self) {
    const auto& bound = *static_cast<const BoundKernel*>(self);
    std::apply(bound.kernel, bound.arguments);
  }
};

template <class... Params>
cudaError_t run_bound(const char* operation, const BoundKernel<Params...>& bound, dim3 grid, dim3 block,
                      std::size_t dynamic_shared_bytes, cudaStream_t stream, bool cooperative) {
  return run_launch({operation, grid, block, dynamic_shared_bytes, stream, cooperative,
                     bound.kernel ? &BoundKernel<Params...>::run_thread : nullptr, &bound});
}

template <class... Params, std::size_t... I>
cudaError_t run_from_pointers(const char* operation, void (*kernel)(Params...), dim3 grid, dim3 block, void** args,
                              std::size_t dynamic_shared_bytes, cudaStream_t stream, bool cooperative,
                              std::index_sequence<I...>) {
  if (sizeof...(Params) > 0 && args == nullptr) return refuse_launch(operation, stream, cudaErrorInvalidValue);
  const BoundKernel<Params...> bound{kernel, {*static_cast<std::decay_t<Params>*>(args[I])...}};
  return run_bound(operation, bound, grid, block, dynamic_shared_bytes, stream, cooperative);
}

}  // namespace detail

/// kernel<<<grid, block, dynamic_shared_bytes, stream>>>(args...); errors go to the last error.
template <class... Params, class... Args>
void launch(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t dynamic_shared_bytes, cudaStream_t stream,
            Args&&... args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "a kernel launch needs one argument per kernel parameter");
  const detail::BoundKernel<Params...> bound{kernel, std::tuple<std::decay_t<Params>...>(std::forward<Args>(args)...)};
  detail::run_bound("launch", bound, grid, block, dynamic_shared_bytes, stream, false);
}

}  // namespace cpu_device

/// CUDA's launch through an array of pointers to the arguments.
template <class... Params>
cudaError_t cudaLaunchKernel(void (*kernel)(Params...), dim3 grid, dim3 block, void** args,
                             std::size_t dynamic_shared_bytes = 0, cudaStream_t stream = 0) {
  return cpu_device::detail::run_from_pointers("launch", kernel, grid, block, args, dynamic_shared_bytes, stream, false,
                                               std::index_sequence_for<Params...>{});
}

/// A launch whose blocks are all resident at once, so that the kernel may use
/// cooperative_groups::this_grid().sync(); a grid larger than the device holds
/// at once fails with cudaErrorCooperativeLaunchTooLarge.
template <class... Params>
cudaError_t cudaLaunchCooperativeKernel(void (*kernel)(Params...), dim3 grid, dim3 block, void** args,
                                        std::size_t dynamic_shared_bytes = 0, cudaStream_t stream = 0) {
  return cpu_device::detail::run_from_pointers("cooperative launch", kernel, grid, block, args, dynamic_shared_bytes,
                                               stream, true, std::index_sequence_for<Params...>{});
}
