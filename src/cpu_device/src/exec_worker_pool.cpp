#include "exec_worker_pool.h"

#include <cpu_device/float_mode.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "exec_spin.h"
#include "exec_worker.h"

namespace cpu_device::detail {
namespace {

// A worker stays awake this long after a launch, so that the next launch of
// a sequence needs no system call to start it.
constexpr auto kStayAwake = std::chrono::microseconds(100);

template <class T>
void wait_while_equal(const std::atomic<T>& word, T value) {
  const auto give_up = std::chrono::steady_clock::now() + kStayAwake;
  while (word.load(std::memory_order_acquire) == value) {
    if (std::chrono::steady_clock::now() > give_up) {
      word.wait(value, std::memory_order_acquire);
      return;
    }
    for (int i = 0; i < 16; ++i) cpu_relax();
  }
}

// Workers of the device: KORVEX_CPU_THREADS when set to a positive number, otherwise the hardware threads
// this process may run on (its CPU affinity, as set by taskset or a container's cpuset); at least 2.
unsigned workers_to_start() {
  if (const char* setting = std::getenv("KORVEX_CPU_THREADS")) {
    try {
      const int threads = std::stoi(setting);
      if (threads > 0) return std::max(2, threads);
    } catch (std::exception const&) {
      // not a number: the default below
    }
  }
  cpu_set_t usable;
  if (sched_getaffinity(0, sizeof usable, &usable) == 0) return std::max(2, CPU_COUNT(&usable));
  return std::max(2u, std::thread::hardware_concurrency());
}

}  // namespace

std::atomic<WorkerPool*> WorkerPool::process_pool_{nullptr};

WorkerPool& WorkerPool::instance() {
  static std::once_flag created;
  std::call_once(created, [] {
    // Never destroyed: pool threads may still wait for work when the process exits.
    process_pool_.store(new WorkerPool(), std::memory_order_release);
    pthread_atfork(&WorkerPool::before_fork, &WorkerPool::after_fork_in_parent, &WorkerPool::after_fork_in_child);
  });
  return *process_pool_.load(std::memory_order_acquire);
}

// A fork copies only the forking thread: the child's pool threads are gone. No launch runs while the process
// forks, and the child starts a fresh pool (its threads on first need); the old one is left as it is.
void WorkerPool::before_fork() { process_pool_.load(std::memory_order_acquire)->launch_mutex_.lock(); }

void WorkerPool::after_fork_in_parent() { process_pool_.load(std::memory_order_acquire)->launch_mutex_.unlock(); }

void WorkerPool::after_fork_in_child() { process_pool_.store(new WorkerPool(), std::memory_order_release); }

WorkerPool::WorkerPool() : size_(workers_to_start()), mailboxes_(new Mailbox[size_ - 1]) {}

// Under launch_mutex_: starts pool threads until `needed` run. A thread the system cannot start (no address space
// left for its stack, or the process's thread limit reached) is a shortage of memory: std::bad_alloc. The threads
// started so far stay, and a later launch that needs more tries again.
void WorkerPool::start_helpers(unsigned needed) {
  for (; helpers_started_ < needed; ++helpers_started_) {
    const unsigned helper = helpers_started_;
    try {
      std::thread([this, helper] { serve(helper); }).detach();
    } catch (std::system_error const&) {
      throw std::bad_alloc();
    }
  }
}

void WorkerPool::run(LaunchState& launch) {
  std::lock_guard lock(launch_mutex_);
  const auto helpers = static_cast<unsigned>(std::min<std::uint64_t>(size_, launch.block_count) - 1);
  if (helpers > 0) {
    start_helpers(helpers);
    current_ = &launch;
    gate_.store(kGateOpen, std::memory_order_release);
    for (unsigned helper = 0; helper < helpers; ++helper) {
      Mailbox& mailbox = mailboxes_[helper];
      mailbox.ticket.fetch_add(1, std::memory_order_release);
      mailbox.ticket.notify_one();
    }
  }
  {
    FlushToZeroScope flush_to_zero;
    Worker::on_this_thread().run_blocks(launch);
  }
  if (helpers > 0) {
    // Every block is taken (or the launch failed): late pool threads stay out,
    // those inside finish their blocks.
    for (std::uint32_t inside = gate_.fetch_and(~kGateOpen, std::memory_order_acq_rel) & ~kGateOpen; inside != 0;
         inside = gate_.load(std::memory_order_acquire)) {
      wait_while_equal(gate_, inside);
    }
    current_ = nullptr;
  }
}

void WorkerPool::serve(unsigned helper) {
  FlushToZeroScope flush_to_zero;
  Worker& worker = Worker::on_this_thread();
  Mailbox& mailbox = mailboxes_[helper];
  std::uint32_t seen = 0;
  for (;;) {
    wait_while_equal(mailbox.ticket, seen);
    seen = mailbox.ticket.load(std::memory_order_acquire);
    std::uint32_t gate = gate_.load(std::memory_order_acquire);
    while ((gate & kGateOpen) != 0 &&
           !gate_.compare_exchange_weak(gate, gate + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
    if ((gate & kGateOpen) == 0) continue;  // the launch is over (or not yet begun for a stale ticket)
    worker.run_blocks(*current_);
    if (gate_.fetch_sub(1, std::memory_order_acq_rel) == 1) gate_.notify_all();
  }
}

}  // namespace cpu_device::detail
