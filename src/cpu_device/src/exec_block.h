#pragma once
// One worker's running block. It starts as a plain loop over the block's
// threads on the worker's own stack. The first collective reached switches
// the block to fibers: the thread that reached it keeps the worker stack
// (the "main" thread), threads not yet started get pooled fibers, threads
// already finished count as exited. From then on the threads take turns:
// a thread runs until it waits in a collective (or yields while polling),
// then the next ready thread runs. A wait that nothing can end is a failure
// of the launch, reported once and never waited for.
#include <cpu_device/exec_builtins.h>
#include <cpu_device/exec_poll.h>
#include <cpu_device/exec_sync.h>
#include <cpu_device/exec_warp.h>
#include <vector_types.h>

#include <array>
#include <csetjmp>
#include <cstdint>
#include <source_location>
#include <string>

#include "exec_launch_state.h"
#include "fiber.h"

namespace cpu_device::detail {

inline constexpr unsigned kMaxBlockThreads = 1024;
inline constexpr unsigned kMaxBlockWarps = kMaxBlockThreads / 32;

enum class ThreadState : unsigned char { ready, running, waiting, exited };

struct ThreadSlot {
  uint3 index;
  ThreadState state;
  bool in_warp_collective;  // waiting in a warp collective (else in the block barrier)
  FiberContext* context;    // its fiber's, or the worker stack's for the main thread
};

/// Where the lanes of one warp meet for collectives: each lane deposits its
/// operands in its slot; the last lane of the mask computes every result.
struct WarpMeeting {
  unsigned arrived;        // lanes waiting in a collective
  unsigned exited;         // lanes that have exited or do not exist
  unsigned blocked;        // lanes waiting anywhere (collective, barrier, __activemask)
  unsigned at_activemask;  // lanes waiting in __activemask
  std::array<WarpOp, 32> op;
  std::array<unsigned, 32> mask;
  std::array<unsigned, 32> source;  // shuffles: the lane whose value this lane receives (not a
                                    // char type, which would alias every other member)
  std::array<std::uint64_t, 32> value;
  std::array<std::uint64_t, 32> result;
  std::array<std::source_location, 32> site;
};

/// The block-wide barrier: every live thread must arrive at the same site.
struct BarrierMeeting {
  unsigned arrived;
  unsigned predicates;  // arrivals with a non-zero predicate
  BarrierKind kind;
  std::source_location site;
  unsigned parity;                          // flips with every completion
  std::array<unsigned, 2> outcome_arrived;  // per parity, read by threads resuming after it
  std::array<unsigned, 2> outcome_predicates;
  std::array<std::uint16_t, kMaxBlockThreads> waiters;
};

class Block {
 public:
  Block(FiberPool& fibers, std::jmp_buf& abort_point);

  /// Runs block `linear` of `launch` to completion on the calling worker.
  void run(LaunchState& launch, std::uint64_t linear);
  /// Cleans up after the worker came back to its abort point.
  void after_abort();

  int barrier(BarrierKind kind, int predicate, const std::source_location& site);
  std::uint64_t warp_collective(WarpOp op, unsigned mask, std::uint64_t value, std::int64_t lane_argument, int width,
                                const std::source_location& site);
  unsigned active_lanes(const std::source_location& site);
  void yield_polling_thread();
  /// Ends the launch for a fault of the running thread described by `what`.
  [[noreturn]] void fail_running_thread(const char* what);

 private:
  void run_threads_as_loop();
  void ensure_fiber_mode() {
    if (!fiber_mode_) enter_fiber_mode();
  }
  void enter_fiber_mode();
  [[noreturn]] static void fiber_entry(void* block);
  void drain();

  unsigned thread_at_position(unsigned position) const;
  uint3 index_of(unsigned thread) const;
  unsigned next_ready();
  bool has_ready() const { return ready_count_ > 0; }
  void make_ready(unsigned thread);
  void enqueue_ready(unsigned thread);  // make_ready without the bookkeeping the caller has done
  void switch_to(unsigned thread, bool current_ends);
  void switch_to_drainer(bool current_ends);
  void wait_here();
  void suspend();
  void no_thread_ready();
  void shuffle_ready_head();
  void settle_activemask(WarpMeeting& warp, unsigned warp_index);
  void release_activemask(WarpMeeting& warp, unsigned warp_index);
  [[noreturn]] void leave_block();
  void thread_exited(unsigned thread);

  void complete_barrier();
  void complete_warp_collective(WarpMeeting& warp, unsigned warp_index, unsigned mask, unsigned caller_lane);
  void check_lanes_agree(const WarpMeeting& warp, unsigned warp_index, unsigned mask, unsigned caller_lane);
  std::uint64_t alone_in_collective(WarpOp op, unsigned mask, std::uint64_t value, unsigned source,
                                    const std::source_location& site);

  void report(const std::string& line);
  void report_fault(unsigned thread, const std::string& what);
  /// Reports a fault of `thread` with the text message() and ends the launch.
  /// The text is built only when it happens (keeps hot paths lean), and is
  /// gone before the thread leaves its stack for good.
  template <class Message>
  [[noreturn, gnu::cold, gnu::noinline]] void fail_with(unsigned thread, const Message& message) {
    report_fault(thread, message());
    leave_block();
  }
  [[noreturn]] void fail_deadlock();
  std::string name_thread(unsigned thread) const;
  std::string describe_thread(unsigned thread) const;
  std::string describe_wait(unsigned thread) const;
  std::string deadlock_message() const;
  void cross_grid_barrier();

  FiberPool& fibers_;
  std::jmp_buf& abort_point_;
  FiberContext worker_stack_;

  LaunchState* launch_ = nullptr;
  unsigned thread_count_ = 0;
  bool shuffled_ = false;     // debug schedule: threads in random order
  bool check_masks_ = false;  // debug: lanes of a collective must agree
  bool fiber_mode_ = false;
  bool draining_ = false;
  bool aborted_ = false;
  unsigned current_ = 0;      // linear index of the running thread
  unsigned main_thread_ = 0;  // the thread that runs on the worker stack
  unsigned loop_position_ = 0;
  unsigned live_ = 0;  // threads that have not exited

  std::uint64_t random_state_ = 0;  // debug schedule
  std::array<std::uint16_t, kMaxBlockThreads> start_order_{};

  std::array<std::uint16_t, kMaxBlockThreads> ready_{};  // ring buffer
  unsigned ready_head_ = 0;
  unsigned ready_count_ = 0;

  std::array<ThreadSlot, kMaxBlockThreads> threads_{};
  std::array<WarpMeeting, kMaxBlockWarps> warps_{};
  BarrierMeeting barrier_{};
};

// The scheduling steps every collective takes, inline for speed.

inline unsigned Block::next_ready() {
  if (shuffled_ && ready_count_ > 1) shuffle_ready_head();
  const unsigned thread = ready_[ready_head_];
  ready_head_ = (ready_head_ + 1) & (kMaxBlockThreads - 1);
  --ready_count_;
  return thread;
}

inline void Block::make_ready(unsigned thread) {
  threads_[thread].state = ThreadState::ready;
  warps_[thread / 32].blocked &= ~(1u << (thread % 32));
  enqueue_ready(thread);
}

inline void Block::enqueue_ready(unsigned thread) {
  ready_[(ready_head_ + ready_count_) & (kMaxBlockThreads - 1)] = static_cast<std::uint16_t>(thread);
  ++ready_count_;
}

inline void Block::switch_to(unsigned thread, bool current_ends) {
  ThreadSlot& to = threads_[thread];
  to.state = ThreadState::running;
  if (thread == current_) return;
  FiberContext& from = *threads_[current_].context;
  current_ = thread;
  threadIdx = to.index;
  poll_watch.address = nullptr;  // polling is judged per thread
  switch_fiber(from, *to.context, current_ends);
}

inline void Block::settle_activemask(WarpMeeting& warp, unsigned warp_index) {
  if (warp.at_activemask != 0 && (warp.blocked | warp.exited) == ~0u) release_activemask(warp, warp_index);
}

// The running thread waits (in_warp_collective and the meetings say for what).
inline void Block::wait_here() {
  threads_[current_].state = ThreadState::waiting;
  WarpMeeting& warp = warps_[current_ / 32];
  warp.blocked |= 1u << (current_ % 32);
  settle_activemask(warp, current_ / 32);
  suspend();
}

// The running thread cannot go on now: run someone else.
inline void Block::suspend() {
  if (has_ready()) {
    switch_to(next_ready(), false);
  } else {
    no_thread_ready();
  }
  if (aborted_) leave_block();  // only the main thread is resumed after a failure
}

inline thread_local Block* tls_running_block = nullptr;

/// The block the calling worker is running, or null outside a kernel.
inline Block* running_block() { return tls_running_block; }
inline void set_running_block(Block* block) { tls_running_block = block; }

/// Fails the running kernel, if any, for calling `what` (an operation that only the host may start).
inline void refuse_inside_kernel(const char* what) {
  if (Block* block = running_block()) block->fail_running_thread(what);
}

}  // namespace cpu_device::detail
