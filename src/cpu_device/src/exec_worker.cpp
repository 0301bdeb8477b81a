/*
 * Runs blocks of a launch on the current OS thread. run_blocks sets up shared memory, dimensions
 * and the running block, then take_blocks claims indices from the launch's shared counter until
 * they run out or a block fails. A failing block jumps back into run_blocks, which cleans up and
 * takes no more.
 */
#include "exec_worker.h"

#include <cpu_device/execution.h>

#include <new>

namespace cpu_device::detail {
namespace {

constexpr std::align_val_t kSharedAlignment{128};

}  // namespace

Worker& Worker::on_this_thread() {
  thread_local std::unique_ptr<Worker> worker(new Worker());
  return *worker;
}

Worker::Worker() : block_(fibers_, abort_point_) {}

void Worker::SharedDeleter::operator()(std::byte* memory) const { ::operator delete(memory, kSharedAlignment); }

// Exactly the launch's size, so that a kernel overrunning it is caught by AddressSanitizer.
void Worker::prepare_dynamic_shared(std::size_t bytes) {
  if (!dynamic_shared_ || dynamic_shared_bytes_ != bytes) {
    dynamic_shared_.reset(static_cast<std::byte*>(::operator new(bytes, kSharedAlignment)));
    dynamic_shared_bytes_ = bytes;
  }
  dynamic_shared_base = dynamic_shared_.get();
}

void Worker::run_blocks(LaunchState& launch) {
  prepare_dynamic_shared(launch.request.dynamic_shared_bytes);
  blockDim = launch.request.block;
  gridDim = launch.request.grid;
  set_running_block(&block_);
  // The jump target is valid only while this frame is active, so blocks must run from inside this
  // call.
  if (setjmp(abort_point_) == 0) {
    take_blocks(launch);
  } else {  // a failing block came back here (Block::leave_block)
    block_.after_abort();
    // The jump skipped the block_finished call in take_blocks, so it is made here.
    launch.grid_barrier.block_finished();
  }
  set_running_block(nullptr);
}

void Worker::take_blocks(LaunchState& launch) {
  while (!launch.failed.load(std::memory_order_relaxed)) {
    const std::uint64_t block = launch.next_block.fetch_add(1, std::memory_order_relaxed);
    if (block >= launch.block_count) return;
    block_.run(launch, block);
    if (launch.request.cooperative) launch.grid_barrier.block_finished();
  }
}

}  // namespace cpu_device::detail
