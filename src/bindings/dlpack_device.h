#pragma once
// The device the module's arrays live on: DLPack CUDA arrays in the GPU build, DLPack CPU arrays (device
// ordinal 0) in the CPU device build. The one place where the binding knows which build it belongs to.
#include <nanobind/ndarray.h>

#if KORVEX_DEVICE_CPU
using ArrayDevice = nanobind::device::cpu;
/// The device word of the array types in the signature texts.
#define KORVEX_DEVICE_WORD "cpu"
#else
using ArrayDevice = nanobind::device::cuda;
#define KORVEX_DEVICE_WORD "cuda"
#endif
