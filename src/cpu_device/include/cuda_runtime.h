#pragma once
// The CPU device's stand-in for <cuda_runtime.h>: the runtime API and every
// device facility that kernels of this project use, for g++.
#include <cuda_runtime_api.h>

#include <cpu_device/qualifiers.h>
#include <cpu_device/device_math.h>
#include <cpu_device/execution.h>
#include <cpu_device/atomics.h>
#include <cpu_device/refused.h>
