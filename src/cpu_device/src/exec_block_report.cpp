// What a failing block says about its threads.
#include "exec_block.h"
#include "exec_names.h"

namespace cpu_device::detail {
namespace {

std::string triple(unsigned x, unsigned y, unsigned z) {
  return "(" + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(z) + ")";
}

}  // namespace

std::string Block::name_thread(unsigned thread) const {
  // Warp and lane come from the linear index, 32 threads to a warp: thread 37 is warp 1, lane 5.
  const uint3 t = index_of(thread);
  return "thread " + triple(t.x, t.y, t.z) + " (warp " + std::to_string(thread / 32) + ", lane " +
         std::to_string(thread % 32) + ")";
}

std::string Block::describe_thread(unsigned thread) const {
  return "block " + triple(blockIdx.x, blockIdx.y, blockIdx.z) + ", " + name_thread(thread);
}

std::string Block::describe_wait(unsigned thread) const {
  // The barrier is shared by the block, so one kind and site describe every thread waiting in it;
  // a warp wait is described from the lane's own slots.
  if (!threads_[thread].in_warp_collective) return describe_barrier(barrier_.kind, barrier_.site);
  const WarpMeeting& warp = warps_[thread / 32];
  const unsigned lane = thread % 32;
  return describe_warp_op(warp.op[lane], warp.mask[lane], warp.site[lane]);
}

// Every live thread waits: name the first, and the first that waits for something else.
std::string Block::deadlock_message() const {
  // No thread has the index thread_count_, so it stands for "none found".
  unsigned first = thread_count_;
  unsigned other = thread_count_;
  for (unsigned t = 0; t < thread_count_; ++t) {
    if (threads_[t].state != ThreadState::waiting) continue;
    if (first == thread_count_) {
      // Waits are compared by their descriptions, so threads whose text is equal count as waiting
      // for the same thing.
      first = t;
    } else if (describe_wait(t) != describe_wait(first)) {
      other = t;
      break;
    }
  }
  // Needs at least one waiting thread, so that first is a real index here.
  std::string message = describe_thread(first) + ": " + describe_wait(first) +
                        " can never complete: every live thread of the block is waiting";
  if (other != thread_count_) {
    message += "; " + name_thread(other) + " waits in " + describe_wait(other);
  }
  return message;
}

}  // namespace cpu_device::detail
