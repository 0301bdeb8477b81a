#pragma once
// Test-only controls of the CPU device: fault injection, live allocation counts and
// a recorder of the runtime calls made while it lives.
#include <cuda_runtime_api.h>

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace cpu_device {

/// Makes the k-th device allocation from now (cudaMalloc or cudaMallocAsync; k = 1 is the
/// next one) fail with cudaErrorMemoryAllocation and a null pointer. Replaces an earlier request.
void inject_allocation_failure(int k);

/// Makes the next kernel launch fail with cudaErrorLaunchFailure without running it.
void inject_launch_failure();

/// Withdraws both kinds of pending injected failure.
void clear_injected_failures();

/// Device allocations (cudaMalloc, cudaMallocAsync) not yet released, and their requested bytes.
std::size_t live_allocation_count();
std::size_t live_allocation_bytes();

/// Makes the device's memory `bytes` large (0: the host's memory again): allocations beyond it are refused.
void limit_device_memory(std::size_t bytes);

/// One runtime operation as a CallRecorder saw it.
struct RuntimeCall {
  std::string operation{};               // the runtime function, e.g. "cudaFreeAsync", or "launch"
  std::optional<cudaStream_t> stream{};  // the stream it addressed, where one applies
  const void* pointer = nullptr;         // the buffer allocated, released, written or queried
  int device = -1;                       // the ordinal set or read by cudaSetDevice / cudaGetDevice

  friend bool operator==(const RuntimeCall&, const RuntimeCall&) = default;
};

std::ostream& operator<<(std::ostream& out, const RuntimeCall& call);

/// Lists every runtime call made, from any thread, while it lives (all but the pure
/// text lookups cudaGetErrorString / cudaGetErrorName). Recorders may nest; each sees
/// the calls made during its own lifetime.
class CallRecorder {
 public:
  CallRecorder();
  ~CallRecorder();
  CallRecorder(const CallRecorder&) = delete;
  CallRecorder& operator=(const CallRecorder&) = delete;

  std::vector<RuntimeCall> calls() const;
  /// Just the operation names, in call order.
  std::vector<std::string> operations() const;

 private:
  friend void record_call(RuntimeCall call);
  std::vector<RuntimeCall> calls_;
};

/// Hands a call to every live recorder (the runtime's own entry points use this).
void record_call(RuntimeCall call);

}  // namespace cpu_device
