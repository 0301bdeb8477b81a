// Compiled, never run: a kernel calls PROBE_CALL, a facility the CPU device build must refuse.
#include <cuda_runtime.h>

__global__ void probe_kernel(unsigned* out) { PROBE_CALL; }
