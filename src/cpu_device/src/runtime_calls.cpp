// Call recording for tests: every live CallRecorder receives every runtime call.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "runtime_internal.h"

namespace cpu_device {
namespace {

// Guards the list and the calls_ of each recorder in it.
std::mutex recorders_mutex;
std::vector<CallRecorder*> recorders;
// Lets record_call skip the lock while nothing records (the common case).
std::atomic<bool> recording{false};

}  // namespace

CallRecorder::CallRecorder() {
  std::lock_guard lock(recorders_mutex);
  recorders.push_back(this);
  // Set under the lock, together with the list, so the flag and the list agree whenever the mutex
  // is free.
  recording.store(true);
}

CallRecorder::~CallRecorder() {
  std::lock_guard lock(recorders_mutex);
  recorders.erase(std::find(recorders.begin(), recorders.end(), this));
  // Stays true while another recorder is alive, so nested recorders keep receiving calls after an
  // inner one ends.
  recording.store(!recorders.empty());
}

// Returns a copy made under the lock, because other threads may be appending to calls_.
std::vector<RuntimeCall> CallRecorder::calls() const {
  std::lock_guard lock(recorders_mutex);
  return calls_;
}

std::vector<std::string> CallRecorder::operations() const {
  std::vector<std::string> names;
  for (const RuntimeCall& call : calls()) names.push_back(call.operation);
  return names;
}

void record_call(RuntimeCall call) {
  // The flag is read without the lock. If the last recorder leaves in between, the loop below
  // finds an empty list.
  if (!recording.load()) return;
  std::lock_guard lock(recorders_mutex);
  for (CallRecorder* recorder : recorders) recorder->calls_.push_back(call);
}

void record_call(const char* operation) {
  // Checked here as well to avoid building a RuntimeCall that nobody would receive.
  if (recording.load()) record_call(RuntimeCall{.operation = operation});
}

void record_call(const char* operation, cudaStream_t stream) {
  if (recording.load()) record_call(RuntimeCall{.operation = operation, .stream = stream});
}

std::ostream& operator<<(std::ostream& out, const RuntimeCall& call) {
  out << call.operation;
  // Tests whether a stream was recorded, not its value, so a null default stream is still printed.
  if (call.stream) out << " stream=" << static_cast<const void*>(*call.stream);
  if (call.pointer) out << " pointer=" << call.pointer;
  if (call.device >= 0) out << " device=" << call.device;
  return out;
}

}  // namespace cpu_device
