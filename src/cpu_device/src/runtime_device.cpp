// The one device (ordinal 0): selection, properties, attributes, versions, occupancy.
#include <cpu_device/execution.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime_internal.h"

namespace cpu_device {
namespace {

constexpr int device_count = 1;
// Serves both as the dynamic shared memory limit that run_launch enforces and as the maximum that
// function_attributes reports.
constexpr int default_shared_bytes_per_block = 48 * 1024;

// Each host thread has its own selection and starts on device 0, so cudaSetDevice on one thread
// does not affect another.
thread_local int current_device = 0;

bool is_valid_device(int device) { return device >= 0 && device < device_count; }

#if defined(CPU_DEVICE_REQUIRES_FMA)
// The device code was compiled for processors with FMA. On one without, its
// first floating-point operation would end the process with an illegal
// instruction; say why instead, before any other constructor runs it.
[[gnu::constructor(101)]] void require_fma() {
  // Needed before __builtin_cpu_supports in a constructor, because the compiler runtime's own CPU
  // detection may not have run yet.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("fma")) return;
  std::fputs("cpu_device: this build uses the FMA instructions, which this processor lacks; "
             "rebuild with -DKORVEX_CPU_FMA=OFF\n",
             stderr);
  std::abort();
}
#endif

// The host's last-level cache stands in for the device's L2.
int last_level_cache_bytes() {
  // Tries L3 first and falls back to L2. sysconf gives 0 or -1 for a size it does not know, and
  // such a level is skipped; if both are unknown, 4 MiB is reported.
  for (int level : {_SC_LEVEL3_CACHE_SIZE, _SC_LEVEL2_CACHE_SIZE}) {
    const long bytes = sysconf(level);
    if (bytes > 0) return static_cast<int>(bytes);
  }
  return 4 * 1024 * 1024;
}

// Limits of a compute capability 8.0 device, with one resident block per
// multiprocessor (one worker thread each) and memory shared with the host.
cudaDeviceProp make_properties() {
  // Value initialisation zeroes the fields not assigned below. The attribute table reads some of
  // them, such as asyncEngineCount and managedMemory, and so reports 0 for them.
  cudaDeviceProp prop{};
  // Copies at most one byte less than the array holds; the last byte keeps its zero and ends the
  // string.
  std::strncpy(prop.name, "korvex CPU device", sizeof(prop.name) - 1);
  // Total memory of the host, or 0 when sysconf cannot tell. It is not the amount currently free.
  prop.totalGlobalMem = physical_memory_bytes();
  prop.sharedMemPerBlock = default_shared_bytes_per_block;
  prop.regsPerBlock = 65536;
  prop.warpSize = 32;
  prop.memPitch = 2147483647;
  prop.maxThreadsPerBlock = 1024;
  prop.maxThreadsDim[0] = 1024;
  prop.maxThreadsDim[1] = 1024;
  prop.maxThreadsDim[2] = 64;
  prop.maxGridSize[0] = 2147483647;
  prop.maxGridSize[1] = 65535;
  prop.maxGridSize[2] = 65535;
  prop.totalConstMem = 65536;
  prop.major = 8;
  prop.minor = 0;
  prop.textureAlignment = 512;
  // Creates the worker pool if it does not exist yet. The same count caps cooperative launches in
  // validate, so a program that sizes its cooperative grid by this property stays within the
  // limit.
  prop.multiProcessorCount = worker_count();
  prop.integrated = 1;
  prop.canMapHostMemory = 1;
  prop.concurrentKernels = 1;
  prop.unifiedAddressing = 1;
  prop.memoryBusWidth = 64;
  prop.l2CacheSize = last_level_cache_bytes();
  prop.maxThreadsPerMultiProcessor = 1024;
  prop.sharedMemPerMultiprocessor = 164 * 1024;
  prop.regsPerMultiprocessor = 65536;
  prop.cooperativeLaunch = 1;
  prop.sharedMemPerBlockOptin = 163 * 1024;
  // A worker runs one block at a time, which is also why occupancy answers 1 at most.
  prop.maxBlocksPerMultiProcessor = 1;
  prop.memoryPoolsSupported = 1;
  return prop;
}

struct AttributeValue {
  cudaDeviceAttr attribute;
  int value;
};

// Every attribute the device reports, read from its properties.
std::vector<AttributeValue> make_attribute_table() {
  const cudaDeviceProp& prop = device_properties();
  return {
      {cudaDevAttrMaxThreadsPerBlock, prop.maxThreadsPerBlock},
      {cudaDevAttrMaxBlockDimX, prop.maxThreadsDim[0]},
      {cudaDevAttrMaxBlockDimY, prop.maxThreadsDim[1]},
      {cudaDevAttrMaxBlockDimZ, prop.maxThreadsDim[2]},
      {cudaDevAttrMaxGridDimX, prop.maxGridSize[0]},
      {cudaDevAttrMaxGridDimY, prop.maxGridSize[1]},
      {cudaDevAttrMaxGridDimZ, prop.maxGridSize[2]},
      {cudaDevAttrMaxSharedMemoryPerBlock, static_cast<int>(prop.sharedMemPerBlock)},
      {cudaDevAttrTotalConstantMemory, static_cast<int>(prop.totalConstMem)},
      {cudaDevAttrWarpSize, prop.warpSize},
      {cudaDevAttrMaxRegistersPerBlock, prop.regsPerBlock},
      {cudaDevAttrMultiProcessorCount, prop.multiProcessorCount},
      {cudaDevAttrIntegrated, prop.integrated},
      {cudaDevAttrCanMapHostMemory, prop.canMapHostMemory},
      {cudaDevAttrConcurrentKernels, prop.concurrentKernels},
      {cudaDevAttrGlobalMemoryBusWidth, prop.memoryBusWidth},
      {cudaDevAttrL2CacheSize, prop.l2CacheSize},
      {cudaDevAttrMaxThreadsPerMultiProcessor, prop.maxThreadsPerMultiProcessor},
      {cudaDevAttrAsyncEngineCount, prop.asyncEngineCount},
      {cudaDevAttrUnifiedAddressing, prop.unifiedAddressing},
      {cudaDevAttrComputeCapabilityMajor, prop.major},
      {cudaDevAttrComputeCapabilityMinor, prop.minor},
      {cudaDevAttrMaxSharedMemoryPerMultiprocessor, static_cast<int>(prop.sharedMemPerMultiprocessor)},
      {cudaDevAttrMaxRegistersPerMultiprocessor, prop.regsPerMultiprocessor},
      {cudaDevAttrManagedMemory, prop.managedMemory},
      {cudaDevAttrCooperativeLaunch, prop.cooperativeLaunch},
      {cudaDevAttrMaxSharedMemoryPerBlockOptin, static_cast<int>(prop.sharedMemPerBlockOptin)},
      {cudaDevAttrMaxBlocksPerMultiprocessor, prop.maxBlocksPerMultiProcessor},
      {cudaDevAttrMemoryPoolsSupported, prop.memoryPoolsSupported},
  };
}

// The attribute's value, or false when the device does not report it.
bool attribute_value(cudaDeviceAttr attribute, int* value) {
  // Built once, on first use. This is sound because the properties never change after they are
  // made. A linear search is enough for a table this short.
  static const std::vector<AttributeValue> table = make_attribute_table();
  for (const AttributeValue& entry : table) {
    if (entry.attribute == attribute) {
      *value = entry.value;
      return true;
    }
  }
  // The caller's value has not been written in this case.
  return false;
}

// Driver and runtime both report CUDART_VERSION, so a program comparing the two finds them equal.
// The call is recorded even when the pointer is null.
cudaError_t report_version(const char* operation, int* version) {
  record_call(operation);
  if (version == nullptr) return record_result(cudaErrorInvalidValue);
  *version = CUDART_VERSION;
  return cudaSuccess;
}

}  // namespace

// Filled on first use, with initialisation guarded by the language when several threads arrive
// together. make_properties and what it calls, including the pool's constructor, must not call
// this function, since that would re-enter the initialisation of the static.
const cudaDeviceProp& device_properties() {
  static const cudaDeviceProp properties = make_properties();
  return properties;
}

// Answers how many blocks of this size fit on one multiprocessor, which is 1 or 0 here. Arguments
// are checked before the kernel, so a null result pointer with no kernel gives
// cudaErrorInvalidValue.
cudaError_t occupancy(const char* operation, int* blocks, bool has_kernel, int block_size,
                      std::size_t dynamic_shared_bytes, unsigned int flags) {
  record_call(operation);
  // Accepts no flag bits other than cudaOccupancyDisableCachingOverride; zero is fine too.
  if (blocks == nullptr || block_size <= 0 || (flags & ~cudaOccupancyDisableCachingOverride) != 0) {
    return record_result(cudaErrorInvalidValue);
  }
  if (!has_kernel) return record_result(cudaErrorInvalidDeviceFunction);
  const cudaDeviceProp& prop = device_properties();
  // Too large a request is not an error: 1024 threads can give 1, while 1025 give 0, both with
  // cudaSuccess.
  const bool fits = block_size <= prop.maxThreadsPerBlock && dynamic_shared_bytes <= prop.sharedMemPerBlockOptin;
  *blocks = fits ? 1 : 0;
  return cudaSuccess;
}

// The answers come from the device, not the kernel: has_kernel only decides between success and an
// error, so every kernel gets the same attributes. Fields not set below are cleared to zero.
cudaError_t function_attributes(cudaFuncAttributes* attributes, bool has_kernel) {
  record_call("cudaFuncGetAttributes");
  if (attributes == nullptr) return record_result(cudaErrorInvalidValue);
  if (!has_kernel) return record_result(cudaErrorInvalidDeviceFunction);
  *attributes = cudaFuncAttributes{};
  attributes->maxThreadsPerBlock = device_properties().maxThreadsPerBlock;
  // Major and minor combine as 8 * 10 + 0 = 80.
  attributes->ptxVersion = device_properties().major * 10 + device_properties().minor;
  attributes->binaryVersion = attributes->ptxVersion;
  attributes->maxDynamicSharedSizeBytes = default_shared_bytes_per_block;
  // In CUDA, -1 states no preference for the split between shared memory and cache.
  attributes->preferredShmemCarveout = -1;
  return cudaSuccess;
}

}  // namespace cpu_device

using cpu_device::record_call;
using cpu_device::record_result;

cudaError_t cudaGetDeviceCount(int* count) {
  record_call("cudaGetDeviceCount");
  if (count == nullptr) return record_result(cudaErrorInvalidValue);
  *count = cpu_device::device_count;
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  // Recorded with the thread's current device before the pointer is checked, so a failing call
  // shows up in recorders too.
  record_call(cpu_device::RuntimeCall{.operation = "cudaGetDevice", .device = cpu_device::current_device});
  if (device == nullptr) return record_result(cudaErrorInvalidValue);
  *device = cpu_device::current_device;
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  record_call(cpu_device::RuntimeCall{.operation = "cudaSetDevice", .device = device});
  // With one device only ordinal 0 passes. On failure the thread keeps its earlier selection.
  if (!cpu_device::is_valid_device(device)) return record_result(cudaErrorInvalidDevice);
  cpu_device::current_device = device;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  record_call("cudaGetDeviceProperties");
  // The pointer is checked before the ordinal, so a call wrong in both gets cudaErrorInvalidValue.
  if (prop == nullptr) return record_result(cudaErrorInvalidValue);
  if (!cpu_device::is_valid_device(device)) return record_result(cudaErrorInvalidDevice);
  *prop = cpu_device::device_properties();
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attribute, int device) {
  record_call("cudaDeviceGetAttribute");
  if (value == nullptr) return record_result(cudaErrorInvalidValue);
  if (!cpu_device::is_valid_device(device)) return record_result(cudaErrorInvalidDevice);
  // An attribute the table lacks gives the same error as a null pointer, and leaves the output
  // unwritten.
  if (!cpu_device::attribute_value(attribute, value)) return record_result(cudaErrorInvalidValue);
  return cudaSuccess;
}

// Every queued operation has completed when its call returned.
cudaError_t cudaDeviceSynchronize() {
  // There is nothing to wait for, so the call is only recorded.
  record_call("cudaDeviceSynchronize");
  return cudaSuccess;
}

cudaError_t cudaDriverGetVersion(int* version) { return cpu_device::report_version("cudaDriverGetVersion", version); }

cudaError_t cudaRuntimeGetVersion(int* version) { return cpu_device::report_version("cudaRuntimeGetVersion", version); }
