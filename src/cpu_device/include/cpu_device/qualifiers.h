#pragma once
// CUDA's execution-space and memory-space qualifiers, for g++.
// A worker runs one block at a time and all of the block's fibers share the
// worker's OS thread, so a thread_local is exactly one copy per resident block.
// Thread-locals keep the compiler's default TLS model: kernels' shared arrays
// may be kilobytes, more than the static TLS a dlopen'ed module (the Python
// extension) can get; in executables the linker relaxes the accesses anyway.

#define __host__
#define __device__
#define __global__
#define __noinline__ __attribute__((noinline))
#define __forceinline__ inline __attribute__((always_inline))
#define __align__(n) __attribute__((aligned(n)))
#define __launch_bounds__(...)
#define __grid_constant__
#define __shared__ static thread_local
#define __constant__
#define __managed__
