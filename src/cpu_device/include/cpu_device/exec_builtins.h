#pragma once
// CUDA's built-in variables for kernels running on the CPU device. They are
// per OS thread: a worker sets them for the block it runs, and threadIdx on
// every switch between the block's threads (a fiber never changes OS thread).
#include <vector_types.h>

inline thread_local uint3 threadIdx{};
inline thread_local uint3 blockIdx{};
inline thread_local dim3 blockDim{};
inline thread_local dim3 gridDim{};
inline constexpr int warpSize = 32;
