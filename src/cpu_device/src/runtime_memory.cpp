// Device and pinned host memory: host allocations aligned like CUDA's, recorded in a
// registry so that pointer queries, frees of unknown pointers, out-of-range copies
// and leak counts are answered without touching memory that is not ours. An allocation
// the machine cannot hold now is refused, as a full device refuses it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "runtime_internal.h"

namespace cpu_device {
namespace {

constexpr std::size_t allocation_alignment = 256;
// New device memory is filled with this byte (NaN floats, huge integers), so that a
// kernel reading memory nobody wrote fails here as it may on a GPU.
constexpr int fresh_memory_byte = 0xFF;

struct Allocation {
  std::size_t bytes;
  cudaMemoryType type;  // cudaMemoryTypeDevice or cudaMemoryTypeHost
};

struct Registry {
  std::mutex mutex;
  std::map<std::uintptr_t, Allocation> allocations;  // by base address
  std::size_t live_device_count = 0;
  std::size_t live_device_bytes = 0;
  std::size_t device_memory_limit = 0;  // set by a test; 0: the machine's memory
};

Registry& registry() {
  static Registry instance;
  return instance;
}

std::uintptr_t address(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

// The allocation whose bytes contain `pointer`, if any; the registry's mutex must be held.
const std::pair<const std::uintptr_t, Allocation>* containing_allocation(const void* pointer) {
  auto& allocations = registry().allocations;
  auto next = allocations.upper_bound(address(pointer));
  if (next == allocations.begin()) return nullptr;
  const auto& candidate = *std::prev(next);
  return address(pointer) - candidate.first < candidate.second.bytes ? &candidate : nullptr;
}

// False when [pointer, pointer + count) starts inside an allocation and runs past its end.
// Memory outside every allocation is ordinary host memory, which the device may address.
bool range_fits(const void* pointer, std::size_t count) {
  std::lock_guard lock(registry().mutex);
  const auto* allocation = containing_allocation(pointer);
  return allocation == nullptr || count <= allocation->second.bytes - (address(pointer) - allocation->first);
}

// The device's memory: the host's, or less when a test says so.
std::size_t device_memory_bytes() {
  std::lock_guard lock(registry().mutex);
  const std::size_t limit = registry().device_memory_limit;
  return limit != 0 ? limit : device_properties().totalGlobalMem;
}

// Device memory not in use: what the device has beyond its live allocations, at most what the machine can
// still give.
std::size_t free_device_bytes(bool read_machine_room) {
  const std::size_t total = device_memory_bytes();
  const std::size_t live = live_allocation_bytes();
  const std::size_t device_room = total > live ? total - live : 0;
  return read_machine_room ? std::min(device_room, machine_room_bytes()) : device_room;
}

bool device_has_room(std::size_t size) { return size <= free_device_bytes(false) && machine_can_hold(size); }

cudaError_t allocate(void** pointer, std::size_t size, cudaMemoryType type) {
  if (pointer == nullptr) return cudaErrorInvalidValue;
  *pointer = nullptr;
  if (type == cudaMemoryTypeDevice && take_injected_allocation_failure()) return cudaErrorMemoryAllocation;
  if (size == 0) return cudaSuccess;
  void* memory = nullptr;
  const bool has_room = type == cudaMemoryTypeDevice ? device_has_room(size) : machine_can_hold(size);
  if (!has_room || posix_memalign(&memory, allocation_alignment, size) != 0) {
    return cudaErrorMemoryAllocation;
  }
  if (type == cudaMemoryTypeDevice) std::memset(memory, fresh_memory_byte, size);
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.allocations.emplace(address(memory), Allocation{size, type});
  if (type == cudaMemoryTypeDevice) {
    ++reg.live_device_count;
    reg.live_device_bytes += size;
  }
  *pointer = memory;
  return cudaSuccess;
}

// Only the base address of a live allocation of the given type may be released.
cudaError_t release(void* pointer, cudaMemoryType type) {
  if (pointer == nullptr) return cudaSuccess;
  Registry& reg = registry();
  {
    std::lock_guard lock(reg.mutex);
    const auto found = reg.allocations.find(address(pointer));
    if (found == reg.allocations.end() || found->second.type != type) return cudaErrorInvalidValue;
    if (type == cudaMemoryTypeDevice) {
      --reg.live_device_count;
      reg.live_device_bytes -= found->second.bytes;
    }
    reg.allocations.erase(found);
  }
  std::free(pointer);
  return cudaSuccess;
}

bool is_valid_kind(cudaMemcpyKind kind) { return kind >= cudaMemcpyHostToHost && kind <= cudaMemcpyDefault; }

cudaError_t copy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
  if (!is_valid_kind(kind)) return cudaErrorInvalidMemcpyDirection;
  if (count == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr || !range_fits(dst, count) || !range_fits(src, count)) {
    return cudaErrorInvalidValue;
  }
  std::memmove(dst, src, count);
  return cudaSuccess;
}

cudaError_t fill(void* pointer, int value, std::size_t count) {
  if (count == 0) return cudaSuccess;
  if (pointer == nullptr || !range_fits(pointer, count)) return cudaErrorInvalidValue;
  std::memset(pointer, value, count);
  return cudaSuccess;
}

// The bytes [offset, offset + count) of a symbol of symbol_size bytes.
bool symbol_range_fits(std::size_t symbol_size, std::size_t count, std::size_t offset) {
  return offset <= symbol_size && count <= symbol_size - offset;
}

}  // namespace

std::size_t live_allocation_count() {
  std::lock_guard lock(registry().mutex);
  return registry().live_device_count;
}

std::size_t live_allocation_bytes() {
  std::lock_guard lock(registry().mutex);
  return registry().live_device_bytes;
}

void limit_device_memory(std::size_t bytes) {
  std::lock_guard lock(registry().mutex);
  registry().device_memory_limit = bytes;
}

cudaError_t copy_to_symbol(const char* operation, void* symbol, std::size_t symbol_size, const void* src,
                           std::size_t count, std::size_t offset, cudaMemcpyKind kind,
                           std::optional<cudaStream_t> stream) {
  record_call(RuntimeCall{.operation = operation, .stream = stream, .pointer = symbol});
  if (stream && !is_valid_stream(*stream)) return record_result(cudaErrorInvalidResourceHandle);
  if (kind == cudaMemcpyHostToHost || kind == cudaMemcpyDeviceToHost) {
    return record_result(cudaErrorInvalidMemcpyDirection);
  }
  if (!symbol_range_fits(symbol_size, count, offset)) return record_result(cudaErrorInvalidValue);
  return record_result(copy(static_cast<std::byte*>(symbol) + offset, src, count, kind));
}

cudaError_t copy_from_symbol(void* dst, const void* symbol, std::size_t symbol_size, std::size_t count,
                             std::size_t offset, cudaMemcpyKind kind) {
  record_call(RuntimeCall{.operation = "cudaMemcpyFromSymbol", .pointer = symbol});
  if (kind == cudaMemcpyHostToHost || kind == cudaMemcpyHostToDevice) {
    return record_result(cudaErrorInvalidMemcpyDirection);
  }
  if (!symbol_range_fits(symbol_size, count, offset)) return record_result(cudaErrorInvalidValue);
  return record_result(copy(dst, static_cast<const std::byte*>(symbol) + offset, count, kind));
}

}  // namespace cpu_device

using cpu_device::record_call;
using cpu_device::record_result;
using cpu_device::RuntimeCall;

cudaError_t cudaMalloc(void** pointer, std::size_t size) {
  const cudaError_t status = cpu_device::allocate(pointer, size, cudaMemoryTypeDevice);
  record_call(RuntimeCall{.operation = "cudaMalloc", .pointer = pointer ? *pointer : nullptr});
  return record_result(status);
}

cudaError_t cudaMallocAsync(void** pointer, std::size_t size, cudaStream_t stream) {
  const bool valid_stream = cpu_device::is_valid_stream(stream);
  if (!valid_stream && pointer != nullptr) *pointer = nullptr;
  const cudaError_t status =
      valid_stream ? cpu_device::allocate(pointer, size, cudaMemoryTypeDevice) : cudaErrorInvalidResourceHandle;
  record_call(RuntimeCall{.operation = "cudaMallocAsync", .stream = stream, .pointer = pointer ? *pointer : nullptr});
  return record_result(status);
}

cudaError_t cudaMallocHost(void** pointer, std::size_t size) {
  const cudaError_t status = cpu_device::allocate(pointer, size, cudaMemoryTypeHost);
  record_call(RuntimeCall{.operation = "cudaMallocHost", .pointer = pointer ? *pointer : nullptr});
  return record_result(status);
}

cudaError_t cudaFree(void* pointer) {
  record_call(RuntimeCall{.operation = "cudaFree", .pointer = pointer});
  return record_result(cpu_device::release(pointer, cudaMemoryTypeDevice));
}

cudaError_t cudaFreeAsync(void* pointer, cudaStream_t stream) {
  record_call(RuntimeCall{.operation = "cudaFreeAsync", .stream = stream, .pointer = pointer});
  if (!cpu_device::is_valid_stream(stream)) return record_result(cudaErrorInvalidResourceHandle);
  return record_result(cpu_device::release(pointer, cudaMemoryTypeDevice));
}

cudaError_t cudaFreeHost(void* pointer) {
  record_call(RuntimeCall{.operation = "cudaFreeHost", .pointer = pointer});
  return record_result(cpu_device::release(pointer, cudaMemoryTypeHost));
}

cudaError_t cudaMemGetInfo(std::size_t* free, std::size_t* total) {
  record_call(RuntimeCall{.operation = "cudaMemGetInfo"});
  if (free == nullptr || total == nullptr) return record_result(cudaErrorInvalidValue);
  *total = cpu_device::device_memory_bytes();
  *free = cpu_device::free_device_bytes(true);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
  record_call(RuntimeCall{.operation = "cudaMemcpy", .pointer = dst});
  return record_result(cpu_device::copy(dst, src, count, kind));
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
  record_call(RuntimeCall{.operation = "cudaMemcpyAsync", .stream = stream, .pointer = dst});
  if (!cpu_device::is_valid_stream(stream)) return record_result(cudaErrorInvalidResourceHandle);
  return record_result(cpu_device::copy(dst, src, count, kind));
}

cudaError_t cudaMemset(void* pointer, int value, std::size_t count) {
  record_call(RuntimeCall{.operation = "cudaMemset", .pointer = pointer});
  return record_result(cpu_device::fill(pointer, value, count));
}

cudaError_t cudaMemsetAsync(void* pointer, int value, std::size_t count, cudaStream_t stream) {
  record_call(RuntimeCall{.operation = "cudaMemsetAsync", .stream = stream, .pointer = pointer});
  if (!cpu_device::is_valid_stream(stream)) return record_result(cudaErrorInvalidResourceHandle);
  return record_result(cpu_device::fill(pointer, value, count));
}

// Pointers the runtime did not allocate are ordinary host memory, which the device
// addresses directly: they report as unregistered memory of device 0.
cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* pointer) {
  record_call(RuntimeCall{.operation = "cudaPointerGetAttributes", .pointer = pointer});
  if (attributes == nullptr) return record_result(cudaErrorInvalidValue);
  void* mutable_pointer = const_cast<void*>(pointer);
  cudaMemoryType type = cudaMemoryTypeUnregistered;
  {
    std::lock_guard lock(cpu_device::registry().mutex);
    if (const auto* allocation = cpu_device::containing_allocation(pointer)) type = allocation->second.type;
  }
  attributes->type = type;
  attributes->device = 0;
  attributes->devicePointer = mutable_pointer;
  attributes->hostPointer = type == cudaMemoryTypeDevice ? nullptr : mutable_pointer;
  return cudaSuccess;
}
