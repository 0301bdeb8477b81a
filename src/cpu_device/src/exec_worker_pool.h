#pragma once
// The device's multiprocessors: P workers (hardware threads, at least 2).
// The launching host thread is worker 0; the other P - 1 are threads of the
// pool, started on first need and kept for the life of the process. A launch
// wakes as many of them as it has blocks beyond the first. It waits only for
// the pool threads that joined it while it was open: one that the system let
// sleep past the launch's end (all blocks taken) skips it, so a descheduled
// pool thread never delays a launch it took no block of. A forked child gets a
// pool of its own.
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
  /// Throws std::bad_alloc, before any block runs, when the pool threads it needs cannot be started.
  void run(LaunchState& launch);

 private:
  struct alignas(64) Mailbox {
    std::atomic<std::uint32_t> ticket{0};  // bumped for every launch the worker is asked to join
  };
  static constexpr std::uint32_t kGateOpen = 1u << 31;

  WorkerPool();
  static void before_fork();
  static void after_fork_in_parent();
  static void after_fork_in_child();
  void start_helpers(unsigned needed);
  [[noreturn]] void serve(unsigned helper);

  const unsigned size_;
  std::unique_ptr<Mailbox[]> mailboxes_;  // one per pool thread
  // kGateOpen while the current launch takes helpers, plus the number of pool
  // threads inside it. The launch ends once it is closed and none is inside.
  alignas(64) std::atomic<std::uint32_t> gate_{0};
  LaunchState* current_ = nullptr;                // valid for whoever entered through the open gate
  std::mutex launch_mutex_;                       // one launch at a time
  unsigned helpers_started_ = 0;                  // pool threads running, under launch_mutex_
  static std::atomic<WorkerPool*> process_pool_;  // the process's pool; replaced in a forked child
};

}  // namespace cpu_device::detail
