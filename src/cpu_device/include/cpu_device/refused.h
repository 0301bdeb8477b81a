#pragma once
// CUDA facilities the CPU device does not provide. Calling one stops the build with a message that names the
// CPU device, instead of an undeclared name or a silent wrong meaning. (Headers it does not provide are
// refused the same way, by stand-ins generated at configure time: src/cpu_device/refusals.cmake.)

namespace cpu_device::detail {
template <class...>
inline constexpr bool kRefused = false;
}  // namespace cpu_device::detail

#define CPU_DEVICE_REFUSE(name)                                                                \
  template <class... Args>                                                                     \
  auto name(Args...) {                                                                         \
    static_assert(cpu_device::detail::kRefused<Args...>,                                       \
                  #name " is not provided by the korvex CPU device (src/cpu_device/include)"); \
  }

// Device intrinsics.
CPU_DEVICE_REFUSE(__reduce_add_sync)
CPU_DEVICE_REFUSE(__reduce_min_sync)
CPU_DEVICE_REFUSE(__reduce_max_sync)
CPU_DEVICE_REFUSE(__reduce_and_sync)
CPU_DEVICE_REFUSE(__reduce_or_sync)
CPU_DEVICE_REFUSE(__reduce_xor_sync)
CPU_DEVICE_REFUSE(__threadfence_block)
CPU_DEVICE_REFUSE(__threadfence_system)
CPU_DEVICE_REFUSE(__nanosleep)
CPU_DEVICE_REFUSE(__ldca)
CPU_DEVICE_REFUSE(__ldcs)
CPU_DEVICE_REFUSE(__ldlu)
CPU_DEVICE_REFUSE(__stcg)
CPU_DEVICE_REFUSE(__stcs)
CPU_DEVICE_REFUSE(__stwb)
CPU_DEVICE_REFUSE(__stwt)
CPU_DEVICE_REFUSE(__funnelshift_l)
CPU_DEVICE_REFUSE(__funnelshift_r)
CPU_DEVICE_REFUSE(__dp4a)
CPU_DEVICE_REFUSE(atomicAdd_block)
CPU_DEVICE_REFUSE(atomicAdd_system)
CPU_DEVICE_REFUSE(atomicCAS_block)
CPU_DEVICE_REFUSE(atomicCAS_system)
CPU_DEVICE_REFUSE(atomicExch_system)

// Runtime API.
CPU_DEVICE_REFUSE(cudaMallocManaged)
CPU_DEVICE_REFUSE(cudaMemPrefetchAsync)
CPU_DEVICE_REFUSE(cudaMemAdvise)
CPU_DEVICE_REFUSE(cudaMallocPitch)
CPU_DEVICE_REFUSE(cudaMemcpy2D)
CPU_DEVICE_REFUSE(cudaMemcpy2DAsync)
CPU_DEVICE_REFUSE(cudaMemcpyPeer)
CPU_DEVICE_REFUSE(cudaMemcpyPeerAsync)
CPU_DEVICE_REFUSE(cudaHostRegister)
CPU_DEVICE_REFUSE(cudaHostUnregister)
CPU_DEVICE_REFUSE(cudaFuncSetAttribute)
CPU_DEVICE_REFUSE(cudaFuncSetCacheConfig)
CPU_DEVICE_REFUSE(cudaDeviceSetLimit)
CPU_DEVICE_REFUSE(cudaLaunchHostFunc)
CPU_DEVICE_REFUSE(cudaStreamAddCallback)
CPU_DEVICE_REFUSE(cudaStreamBeginCapture)
CPU_DEVICE_REFUSE(cudaStreamEndCapture)
CPU_DEVICE_REFUSE(cudaGraphLaunch)

#undef CPU_DEVICE_REFUSE
