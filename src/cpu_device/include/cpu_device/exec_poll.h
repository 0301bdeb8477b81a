#pragma once
// Progress for threads that poll memory. The threads of a block take turns
// on one OS thread, so a thread spinning on a flag that another thread of its
// block will set must step aside. Atomics and cache-operator loads report the
// value they observed; after a few consecutive observations of the same value
// at the same address the thread yields to the rest of its block.
#include <cstdint>
#include <cstring>

namespace cpu_device::detail {

struct PollWatch {
  const void* address = nullptr;
  std::uint64_t value = 0;
  unsigned repeats = 0;
};

/// Reset whenever the worker switches threads.
inline thread_local PollWatch poll_watch;
inline constexpr unsigned kPollRepeatsBeforeYield = 8;

/// Lets the other threads of the calling thread's block run (outside a kernel: nothing).
void yield_polling_thread();

template <class T>
T observed(const T* address, T value) {
  static_assert(sizeof(T) <= sizeof(std::uint64_t));
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(T));
  PollWatch& watch = poll_watch;
  if (watch.address == address && watch.value == bits) {
    if (++watch.repeats >= kPollRepeatsBeforeYield) yield_polling_thread();
  } else {
    watch = {address, bits, 0};
  }
  return value;
}

}  // namespace cpu_device::detail
