// Streams and events. Queued work is complete when its call returns, so a stream
// is only a validated handle and an event a timestamp taken when it is recorded.
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "runtime_internal.h"

// Hands out stream and event handles as heap objects and keeps sets of those still alive, which
// decide whether a handle passed in later is accepted. Creation allocates the object and adds it
// to its set, and destruction removes it from the set before deleting it. Both sets, and the
// timestamp inside an event, are guarded by handles_mutex. Synchronising, querying and waiting
// come down to checking handles, while recording an event stores the time that
// cudaEventElapsedTime later subtracts.
struct CUstream_st {
  unsigned int flags;
};

struct CUevent_st {
  unsigned int flags;
  // Empty until the first cudaEventRecord and overwritten by each later one; while it is empty,
  // cudaEventElapsedTime refuses the event.
  std::optional<std::chrono::steady_clock::time_point> recorded_at;
};

namespace cpu_device {
namespace {

// Live handles, so that an unknown handle is refused before it is dereferenced.
std::mutex handles_mutex;
std::unordered_set<cudaStream_t> live_streams;
std::unordered_set<cudaEvent_t> live_events;

// These values stand for built-in streams that no create call made, so they are absent from
// live_streams and have to be accepted without a lookup.
bool is_special_stream(cudaStream_t stream) {
  return stream == nullptr || stream == cudaStreamLegacy || stream == cudaStreamPerThread;
}

bool is_live_stream(cudaStream_t stream) {
  std::lock_guard lock(handles_mutex);
  return live_streams.contains(stream);
}

bool is_live_event(cudaEvent_t event) {
  std::lock_guard lock(handles_mutex);
  return live_events.contains(event);
}

// The status of an operation that addresses `stream` and has nothing left to do.
cudaError_t check_stream(const char* operation, cudaStream_t stream) {
  record_call(operation, stream);
  return record_result(is_valid_stream(stream) ? cudaSuccess : cudaErrorInvalidResourceHandle);
}

cudaError_t check_event(const char* operation, cudaEvent_t event) {
  record_call(operation);
  return record_result(is_live_event(event) ? cudaSuccess : cudaErrorInvalidResourceHandle);
}

}  // namespace

// The lookup locks handles_mutex, which is not recursive, so a caller must not already hold it.
bool is_valid_stream(cudaStream_t stream) { return is_special_stream(stream) || is_live_stream(stream); }

}  // namespace cpu_device

using cpu_device::record_call;
using cpu_device::record_result;

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
  if (stream == nullptr || (flags & ~cudaStreamNonBlocking) != 0) {
    record_call("cudaStreamCreate");
    return record_result(cudaErrorInvalidValue);
  }
  *stream = new CUstream_st{flags};
  {
    std::lock_guard lock(cpu_device::handles_mutex);
    cpu_device::live_streams.insert(*stream);
  }
  // Recorded only after creation, so that the call carries the new handle; the refused path above
  // has none to report.
  record_call("cudaStreamCreate", *stream);
  return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, cudaStreamDefault); }

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  record_call("cudaStreamDestroy", stream);
  {
    std::lock_guard lock(cpu_device::handles_mutex);
    // Erasing under the lock leaves one caller to do the delete: a second destroy of the same
    // handle finds nothing and gets the error. The special streams are not in the set, so they are
    // refused here too.
    if (cpu_device::live_streams.erase(stream) == 0) return record_result(cudaErrorInvalidResourceHandle);
  }
  delete stream;
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  return cpu_device::check_stream("cudaStreamSynchronize", stream);
}

cudaError_t cudaStreamQuery(cudaStream_t stream) { return cpu_device::check_stream("cudaStreamQuery", stream); }

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
  record_call("cudaStreamWaitEvent", stream);
  if ((flags & ~cudaEventWaitExternal) != 0) return record_result(cudaErrorInvalidValue);
  const bool valid = cpu_device::is_valid_stream(stream) && cpu_device::is_live_event(event);
  return record_result(valid ? cudaSuccess : cudaErrorInvalidResourceHandle);
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  record_call("cudaEventCreate");
  constexpr unsigned int known_flags = cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess;
  // An interprocess event has to give up timing: cudaEventInterprocess alone is refused, but
  // combined with cudaEventDisableTiming it passes.
  const bool interprocess_with_timing = (flags & cudaEventInterprocess) != 0 && (flags & cudaEventDisableTiming) == 0;
  if (event == nullptr || (flags & ~known_flags) != 0 || interprocess_with_timing) {
    return record_result(cudaErrorInvalidValue);
  }
  *event = new CUevent_st{flags, std::nullopt};
  std::lock_guard lock(cpu_device::handles_mutex);
  cpu_device::live_events.insert(*event);
  return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  record_call("cudaEventDestroy");
  {
    std::lock_guard lock(cpu_device::handles_mutex);
    if (cpu_device::live_events.erase(event) == 0) return record_result(cudaErrorInvalidResourceHandle);
  }
  delete event;
  return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  record_call("cudaEventRecord", stream);
  if (!cpu_device::is_valid_stream(stream)) return record_result(cudaErrorInvalidResourceHandle);
  // Held through the write, so that a concurrent cudaEventDestroy cannot delete the event between
  // the lookup and the store. The stream is checked before this because is_valid_stream may lock
  // the same mutex.
  std::lock_guard lock(cpu_device::handles_mutex);
  if (!cpu_device::live_events.contains(event)) return record_result(cudaErrorInvalidResourceHandle);
  event->recorded_at = std::chrono::steady_clock::now();
  return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) { return cpu_device::check_event("cudaEventSynchronize", event); }

// A live event that was never recorded also reports cudaSuccess.
cudaError_t cudaEventQuery(cudaEvent_t event) { return cpu_device::check_event("cudaEventQuery", event); }

// Like CUDA: both events must be live, recorded and created with timing.
cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  record_call("cudaEventElapsedTime");
  if (ms == nullptr) return record_result(cudaErrorInvalidValue);
  std::lock_guard lock(cpu_device::handles_mutex);
  for (cudaEvent_t event : {start, end}) {
    // The set lookup comes first, so an unknown handle is refused before its fields are read. Once
    // both events pass, the result is end minus start: recorded at 10 ms and 12.5 ms they give
    // 2.5, and with the arguments swapped -2.5.
    const bool timed =
        cpu_device::live_events.contains(event) && event->recorded_at && (event->flags & cudaEventDisableTiming) == 0;
    if (!timed) return record_result(cudaErrorInvalidResourceHandle);
  }
  *ms = std::chrono::duration<float, std::milli>(*end->recorded_at - *start->recorded_at).count();
  return cudaSuccess;
}
