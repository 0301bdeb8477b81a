/*
 * Counts arriving blocks; the last one advances a generation number, on which the others spin
 * until it changes, the launch fails or a block has finished.
 */
#include "exec_grid_barrier.h"

#include <thread>

#include "exec_spin.h"

namespace cpu_device::detail {

GridBarrier::Outcome GridBarrier::arrive_and_wait(const std::atomic<bool>& launch_failed) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Read before arriving: afterwards the last block could advance it at once, and this block would
  // wait for a change already made.
  const std::uint32_t generation = generation_.load(std::memory_order_acquire);
  if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == blocks_) {
    // Reset before the release, so blocks arriving at the next barrier count from zero.
    arrived_.store(0, std::memory_order_relaxed);
    generation_.store(generation + 1, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return Outcome::passed;
  }
  const auto released = [&] { return generation_.load(std::memory_order_acquire) != generation; };
  for (SpinWait spin;; spin.pause()) {
    if (released()) break;
    if (launch_failed.load(std::memory_order_relaxed)) return Outcome::launch_failed;
    // A finished block never arrives; it may only have finished after this barrier released.
    if (finished_.load(std::memory_order_acquire) > 0 && !released()) return Outcome::block_exited;
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return Outcome::passed;
}

}  // namespace cpu_device::detail
