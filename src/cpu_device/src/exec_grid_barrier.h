#pragma once
// The barrier across the blocks of a cooperative launch, one block per
// worker: sense-reversing on a generation counter, with full fences around it.
#include <atomic>
#include <cstdint>

namespace cpu_device::detail {

class GridBarrier {
 public:
  enum class Outcome { passed, block_exited, launch_failed };

  explicit GridBarrier(std::uint64_t blocks) : blocks_(blocks) {}

  /// Called once per block and barrier (by the block's last arriving thread).
  /// Waits for every block, unless one has exited (then the barrier can never
  /// complete) or the launch failed elsewhere.
  Outcome arrive_and_wait(const std::atomic<bool>& launch_failed);
  /// A block has finished: it will not arrive at any later barrier.
  void block_finished() { finished_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  const std::uint64_t blocks_;
  std::atomic<std::uint64_t> arrived_{0};
  std::atomic<std::uint32_t> generation_{0};
  std::atomic<std::uint64_t> finished_{0};
};

}  // namespace cpu_device::detail
