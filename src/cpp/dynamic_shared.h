#pragma once
// Dynamic shared memory of the running launch, as an array of `type` named `name`.
// On a GPU it is the block's extern __shared__ array; on the CPU device the
// per-block buffer of the launch's size.
#include <cuda_runtime.h>

#if defined(KORVEX_DEVICE_CPU)
#define KORVEX_DYNAMIC_SHARED(type, name) type* name = reinterpret_cast<type*>(::cpu_device::dynamic_shared_memory())
#else
#define KORVEX_DYNAMIC_SHARED(type, name) extern __shared__ __align__(16) unsigned char name##_bytes[]; \
  type* name = reinterpret_cast<type*>(name##_bytes)
#endif
