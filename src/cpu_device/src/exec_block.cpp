/*
 * Executes the threads of one block on a single worker. They first run one after another as plain
 * calls on the worker stack. If enter_fiber_mode is called during a thread, that thread keeps the
 * worker stack, those not yet started get fibers, and the loop hands over to drain. Each exit may
 * then release waiting threads or show that a wait cannot end. Failures are reported once per
 * launch and abandon the block, by longjmp from the worker stack or by a switch back to it.
 */
#include "exec_block.h"

#include <cpu_device/exec_builtins.h>
#include <cpu_device/exec_poll.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace cpu_device::detail {
namespace {

// SplitMix64 (Steele, Lea, Flood 2014): the debug schedule's random numbers.
std::uint64_t next_random(std::uint64_t& state) {
  // Advances the caller's state, so the same starting seed replays the same sequence; unsigned
  // wraparound is part of the method.
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

Block::Block(FiberPool& fibers, std::jmp_buf& abort_point)
    : fibers_(fibers), abort_point_(abort_point), worker_stack_(thread_stack_context()) {}

void Block::run(LaunchState& launch, std::uint64_t linear) {
  launch_ = &launch;
  thread_count_ = launch.threads_per_block;
  const dim3 grid = launch.request.grid;
  // x varies fastest: in a (4, 3, 2) grid, linear 17 is (1, 1, 1), as 1 + 4 + 12 = 17. The product
  // is widened first because grid.x * grid.y may exceed 32 bits.
  blockIdx = uint3{static_cast<unsigned>(linear % grid.x), static_cast<unsigned>(linear / grid.x % grid.y),
                   static_cast<unsigned>(linear / (std::uint64_t{grid.x} * grid.y))};
  fiber_mode_ = false;
  draining_ = false;
  aborted_ = false;
  shuffled_ = launch.debug.schedule_seed != 0;
  check_masks_ = launch.debug.check_masks;
  if (shuffled_) {
    const std::uint64_t seed = launch.debug.schedule_seed;
    // Depends only on the seed and block index, so a block's order does not depend on which worker
    // runs it.
    random_state_ = seed ^ (linear * 0xd1b54a32d192ed03ull);
    for (unsigned position = 0; position < thread_count_; ++position) start_order_[position] = position;
    // Fisher-Yates shuffle. It needs at least one thread, since zero would wrap the starting
    // position.
    for (unsigned position = thread_count_ - 1; position > 0; --position) {
      std::swap(start_order_[position], start_order_[next_random(random_state_) % (position + 1)]);
    }
  }
  run_threads_as_loop();
  if (fiber_mode_) fibers_.release_all(aborted_);
}

// For use after the longjmp in leave_block, which skips the release at the end of run.
void Block::after_abort() {
  if (fiber_mode_) fibers_.release_all(true);
  fiber_mode_ = false;
  draining_ = false;
  poll_watch = {};
}

// The fast path: each thread runs to completion in turn, on the worker stack.
void Block::run_threads_as_loop() {
  const dim3 dim = blockDim;
  const auto run_thread = launch_->request.run_thread;
  const void* bound_kernel = launch_->request.bound_kernel;
  if (!shuffled_) {
    unsigned position = 0;
    for (unsigned z = 0; z < dim.z; ++z) {
      for (unsigned y = 0; y < dim.y; ++y) {
        for (unsigned x = 0; x < dim.x; ++x, ++position) {
          threadIdx = uint3{x, y, z};
          current_ = position;
          loop_position_ = position;
          poll_watch.address = nullptr;
          run_thread(bound_kernel);
          // The flag can change inside the kernel call. The remaining threads then own fibers, and
          // continuing the loop would run them twice.
          if (fiber_mode_) return drain();
        }
      }
    }
    return;
  }
  for (unsigned position = 0; position < thread_count_; ++position) {
    current_ = start_order_[position];
    loop_position_ = position;
    threadIdx = index_of(current_);
    poll_watch.address = nullptr;
    run_thread(bound_kernel);
    if (fiber_mode_) return drain();
  }
}

unsigned Block::thread_at_position(unsigned position) const { return shuffled_ ? start_order_[position] : position; }

uint3 Block::index_of(unsigned thread) const {
  const dim3 dim = blockDim;
  // With dim (4, 2, 2), thread 13 is (1, 1, 1).
  return uint3{thread % dim.x, thread / dim.x % dim.y, thread / (dim.x * dim.y)};
}

void Block::enter_fiber_mode() {
  if (fiber_mode_) return;
  fiber_mode_ = true;
  main_thread_ = current_;
  live_ = 0;
  ready_head_ = 0;
  ready_count_ = 0;
  barrier_.arrived = 0;
  barrier_.predicates = 0;
  barrier_.parity = 0;
  const unsigned warp_count = (thread_count_ + 31) / 32;
  for (unsigned w = 0; w < warp_count; ++w) {
    warps_[w].arrived = 0;
    warps_[w].exited = 0;
    warps_[w].blocked = 0;
    warps_[w].at_activemask = 0;
  }
  // Lanes absent from a partial last warp count as exited. With 70 threads, 6 lanes are real and
  // the mask is ~0u << 6; a full warp must be skipped, as a shift by 0 would mark every lane.
  if (thread_count_ % 32 != 0) warps_[warp_count - 1].exited = ~0u << (thread_count_ % 32);

  const dim3 dim = blockDim;
  unsigned thread = 0;
  for (unsigned z = 0; z < dim.z; ++z) {
    for (unsigned y = 0; y < dim.y; ++y) {
      for (unsigned x = 0; x < dim.x; ++x) threads_[thread++].index = uint3{x, y, z};
    }
  }
  for (unsigned position = 0; position < thread_count_; ++position) {
    const unsigned t = thread_at_position(position);
    ThreadSlot& slot = threads_[t];
    slot.in_warp_collective = false;
    if (position < loop_position_) {
      slot.state = ThreadState::exited;
      warps_[t / 32].exited |= 1u << (t % 32);
      continue;
    }
    ++live_;
    if (position == loop_position_) {
      slot.state = ThreadState::running;
      // The running thread's frames are already on the worker stack, so it cannot move to a fiber.
      slot.context = &worker_stack_;
    } else {
      Fiber& fiber = fibers_.acquire();
      fiber.prepare(&Block::fiber_entry, this);
      slot.context = &fiber.context();
      make_ready(t);
    }
  }
}

void Block::fiber_entry(void* block) {
  begin_fiber();
  Block& self = *static_cast<Block*>(block);
  self.launch_->request.run_thread(self.launch_->request.bound_kernel);
  self.thread_exited(self.current_);
  // Checked after thread_exited, which may have just made threads ready.
  if (self.has_ready()) {
    self.switch_to(self.next_ready(), true);
  } else if (self.draining_) {
    self.switch_to_drainer(true);
  } else {
    self.fail_deadlock();
  }
  std::abort();  // an exited thread is never resumed
}

// The main thread's kernel call has returned: run the others until all exit.
void Block::drain() {
  // Counted first, because this exit may complete a barrier the others wait at.
  thread_exited(main_thread_);
  draining_ = true;
  while (!aborted_ && live_ > 0) {
    if (!has_ready()) {
      report(deadlock_message());
      aborted_ = true;
      break;
    }
    switch_to(next_ready(), false);
  }
  draining_ = false;
}

// Puts a random ready thread at the head of the queue (debug schedule).
void Block::shuffle_ready_head() {
  // The mask replaces a modulo, which requires kMaxBlockThreads to be a power of two; the queue
  // must not be empty.
  const unsigned pick = (ready_head_ + next_random(random_state_) % ready_count_) & (kMaxBlockThreads - 1);
  std::swap(ready_[pick], ready_[ready_head_]);
}

// Lanes in __activemask learn who is with them once the rest of the warp has stopped.
void Block::release_activemask(WarpMeeting& warp, unsigned warp_index) {
  const unsigned lanes = warp.at_activemask;
  warp.at_activemask = 0;
  for (unsigned rest = lanes; rest != 0; rest &= rest - 1) {
    const unsigned lane = static_cast<unsigned>(__builtin_ctz(rest));
    warp.result[lane] = lanes;
    make_ready(warp_index * 32 + lane);
  }
}

void Block::no_thread_ready() {
  if (draining_) {
    switch_to_drainer(false);
  } else {
    fail_deadlock();
  }
}

// Back to the worker stack: the drain loop, or the main thread parked in suspend().
void Block::switch_to_drainer(bool current_ends) {
  // Taken before current_ changes, since it is looked up by current_.
  FiberContext& from = *threads_[current_].context;
  current_ = main_thread_;
  switch_fiber(from, worker_stack_, current_ends);
}

// Abandons the block: the main thread jumps back to the worker's abort point,
// any other thread hands the worker stack back to it.
void Block::leave_block() {
  aborted_ = true;
  // longjmp is valid only on the stack that holds the abort point, so fibers switch back instead.
  if (!fiber_mode_ || (current_ == main_thread_ && !draining_)) std::longjmp(abort_point_, 1);
  switch_to_drainer(true);
  std::abort();
}

void Block::thread_exited(unsigned thread) {
  threads_[thread].state = ThreadState::exited;
  --live_;
  WarpMeeting& warp = warps_[thread / 32];
  const unsigned bit = 1u << (thread % 32);
  warp.exited |= bit;
  // A waiting lane whose mask includes the exited one can never complete its meeting, so it fails
  // now.
  for (unsigned waiting = warp.arrived; waiting != 0; waiting &= waiting - 1) {
    const unsigned lane = static_cast<unsigned>(__builtin_ctz(waiting));
    if (warp.mask[lane] & bit) {
      const unsigned waiting_thread = thread / 32 * 32 + lane;
      fail_with(waiting_thread, [&] {
        return describe_wait(waiting_thread) + " waits for lane " + std::to_string(thread % 32) + ", which has exited";
      });
    }
  }
  settle_activemask(warp, thread / 32);
  // With 7 of 8 threads waiting, the eighth's exit lowers live_ to 7 and releases them. The first
  // test keeps the last exit from completing an empty barrier.
  if (barrier_.arrived > 0 && barrier_.arrived == live_) complete_barrier();
}

void Block::report(const std::string& line) {
  // exchange returns the previous value, so only the first failure prints.
  if (!launch_->failed.exchange(true)) std::fprintf(stderr, "cpu_device: kernel failed: %s\n", line.c_str());
}

void Block::report_fault(unsigned thread, const std::string& what) { report(describe_thread(thread) + ": " + what); }

void Block::fail_running_thread(const char* what) {
  fail_with(current_, [what] { return std::string(what); });
}

void Block::fail_deadlock() {
  report(deadlock_message());
  leave_block();
}

}  // namespace cpu_device::detail
