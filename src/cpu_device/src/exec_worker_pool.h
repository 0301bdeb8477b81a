#pragma once
// The device's multiprocessors: P workers (hardware threads, at least 2).
// The launching host thread is worker 0; the other P - 1 are threads of the
// pool, started on first need and kept for the life of the process. A launch
// wakes as many of them as it has blocks beyond the first.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "exec_launch_state.h"

namespace cpu_device::detail {

class WorkerPool {
 public:
  static WorkerPool& instance();

  unsigned size() const { return size_; }
  /// Runs the launch on the calling thread and as many pool workers as it can use; returns when it is complete.
  void run(LaunchState& launch);

 private:
  struct alignas(64) Mailbox {
    std::atomic<std::uint32_t> ticket{0};  // bumped for every launch the worker takes part in
    LaunchState* launch = nullptr;
  };

  WorkerPool();
  void start_helpers();
  [[noreturn]] void serve(unsigned helper);

  const unsigned size_;
  std::unique_ptr<Mailbox[]> mailboxes_;  // one per pool thread
  std::atomic<unsigned> busy_{0};         // pool threads still working on the current launch
  std::mutex launch_mutex_;               // one launch at a time
  std::once_flag helpers_started_;
};

}  // namespace cpu_device::detail
