#pragma once
// The one place where the two builds spell a kernel launch differently:
// nvcc takes <<<grid, block, shared bytes, stream>>>, the CPU device a call.
// Launch errors surface at cudaGetLastError() in both builds.
#include <cstddef>
#include <utility>

#include <cuda_runtime.h>

namespace korvex {

template <class... Params, class... Args>
inline void launch_kernel(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t dynamic_shared_bytes,
                          cudaStream_t stream, Args&&... args) {
#if defined(KORVEX_DEVICE_CPU)
  cpu_device::launch(kernel, grid, block, dynamic_shared_bytes, stream, std::forward<Args>(args)...);
#else
  kernel<<<grid, block, dynamic_shared_bytes, stream>>>(std::forward<Args>(args)...);
#endif
}

}  // namespace korvex
