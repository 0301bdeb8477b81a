// Block barriers, warp collectives and polling yields of the running block,
// and the entry points that device code calls.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "exec_block.h"
#include "exec_names.h"

namespace cpu_device::detail {
namespace {

bool same_site(const std::source_location& a, const std::source_location& b) {
  // One source file can have its name at different addresses in different translation units, so
  // unequal pointers still need strcmp. The column tells apart two calls on the same line.
  return a.line() == b.line() && a.column() == b.column() &&
         (a.file_name() == b.file_name() || std::strcmp(a.file_name(), b.file_name()) == 0);
}

// Works by enumerator order: everything up to shfl_xor counts as a shuffle, so the place of a new
// WarpOp matters.
bool is_shuffle(WarpOp op) { return op <= WarpOp::shfl_xor; }

// Clearing the lowest set bit leaves zero only for a power of two: 8 & 7 is 0, but 12 & 11 is 8.
// The range test rules out zero and negative widths first.
bool is_valid_width(int width) { return width >= 1 && width <= 32 && (width & (width - 1)) == 0; }

// CUDA's source lane of a shuffle, given the segment of `width` lanes the caller is in.
unsigned source_lane(WarpOp op, unsigned lane, std::int64_t lane_argument, int width) {
  const auto segment_width = static_cast<unsigned>(width);
  // The mask works because width is a power of two: lane 13 with width 8 has first 8 and offset 5.
  const unsigned first = lane & ~(segment_width - 1);
  const unsigned offset = lane - first;
  // Tested on the signed 64-bit value, before the narrowing cast could turn an out-of-range
  // argument into a plausible lane.
  const bool within_warp = lane_argument >= 0 && lane_argument < 32;
  const auto argument = static_cast<unsigned>(lane_argument);
  switch (op) {
    case WarpOp::shfl:
      // Wraps inside the segment instead of falling back to the caller: from lane 13 with width 8,
      // argument 11 becomes 3 and reads lane 11.
      return first + (static_cast<unsigned>(lane_argument) & (segment_width - 1));
    case WarpOp::shfl_up:
      // Lane 13 with width 8 reads lane 8 for argument 5; argument 6 would leave the segment, so
      // the lane keeps its own value.
      return within_warp && argument <= offset ? lane - argument : lane;
    case WarpOp::shfl_down:
      return within_warp && offset + argument < segment_width ? lane + argument : lane;
    default: {
      const unsigned source = lane ^ argument;
      // Only later segments are excluded. With width 8, lane 13 may read lane 5 (argument 8), but
      // argument 16 gives lane 29 and falls back to 13.
      return within_warp && source < first + segment_width ? source : lane;
    }
  }
}

}  // namespace

int Block::barrier(BarrierKind kind, int predicate, const std::source_location& site) {
  if (kind == BarrierKind::grid && !launch_->request.cooperative) {
    fail_with(current_, [this, kind, &site] {
      return describe_barrier(kind, site) + " outside a cooperative launch (cudaLaunchCooperativeKernel)";
    });
  }
  // Comes before the arrival is recorded, since a thread can only be suspended midway once the
  // block runs on fibers.
  ensure_fiber_mode();
  const unsigned thread = current_;
  BarrierMeeting& meeting = barrier_;
  // The first arrival fixes the kind and site that every later one must match.
  if (meeting.arrived == 0) {
    meeting.kind = kind;
    meeting.site = site;
  } else if (meeting.kind != kind || !same_site(meeting.site, site)) {
    fail_with(thread, [this, kind, &site] {
      return describe_barrier(kind, site) + " while other threads of the block wait in " +
             describe_barrier(barrier_.kind, barrier_.site) + " (a divergent barrier)";
    });
  }
  meeting.waiters[meeting.arrived++] = static_cast<std::uint16_t>(thread);
  meeting.predicates += predicate != 0;
  // Must be read before complete_barrier() flips it. A released thread may reach the next barrier
  // before slower ones have read this outcome; that barrier then writes the other slot. Two slots
  // suffice, because the next barrier cannot complete until the slow threads have arrived too.
  const unsigned parity = meeting.parity;
  ThreadSlot& slot = threads_[thread];
  slot.in_warp_collective = false;
  // Counts against the live threads, so exited ones are not waited for. The last arrival completes
  // the barrier and goes on without suspending.
  if (meeting.arrived == live_) {
    complete_barrier();
  } else {
    // wait_here(), with what this path already holds in registers.
    slot.state = ThreadState::waiting;
    WarpMeeting& warp = warps_[thread / 32];
    warp.blocked |= 1u << (thread % 32);
    settle_activemask(warp, thread / 32);
    suspend();
  }
  const unsigned passed = meeting.outcome_predicates[parity];
  switch (kind) {
    case BarrierKind::count:
      return static_cast<int>(passed);
    case BarrierKind::all:
      // Compares with the arrivals saved at completion, since live_ may have dropped by the time
      // this thread resumes.
      return passed == meeting.outcome_arrived[parity];
    case BarrierKind::any:
      return passed > 0;
    default:
      return 0;
  }
}

void Block::complete_barrier() {
  BarrierMeeting& meeting = barrier_;
  // Done before any waiter is woken, so no thread of this block passes until the other blocks have
  // arrived.
  if (meeting.kind == BarrierKind::grid) cross_grid_barrier();
  meeting.outcome_arrived[meeting.parity] = meeting.arrived;
  meeting.outcome_predicates[meeting.parity] = meeting.predicates;
  meeting.parity ^= 1;
  for (unsigned i = 0; i < meeting.arrived; ++i) {
    const unsigned thread = meeting.waiters[i];
    // The completing thread is still running and must not enter the ready queue, or it would be
    // scheduled a second time.
    if (thread == current_) {
      threads_[thread].state = ThreadState::running;
    } else {
      make_ready(thread);
    }
  }
  meeting.arrived = 0;
  meeting.predicates = 0;
}

// The whole block has arrived at grid_group::sync(): now wait for the other blocks.
void Block::cross_grid_barrier() {
  // This holds up the whole worker, which costs nothing here: every live thread of the block is
  // already in the barrier.
  switch (launch_->grid_barrier.arrive_and_wait(launch_->failed)) {
    case GridBarrier::Outcome::passed:
      return;
    case GridBarrier::Outcome::block_exited:
      fail_with(barrier_.waiters[0], [&] {
        return describe_barrier(BarrierKind::grid, barrier_.site) +
               " can never complete: another block of the grid has already exited";
      });
    // The failure arose elsewhere, so this block leaves without a report of its own.
    case GridBarrier::Outcome::launch_failed:
      leave_block();
  }
}

// Inlined into the entry point below: this is the path of every lane of every collective.
[[gnu::always_inline]] inline std::uint64_t Block::warp_collective(WarpOp op, unsigned mask, std::uint64_t value,
                                                                   std::int64_t lane_argument, int width,
                                                                   const std::source_location& site) {
  const unsigned thread = current_;
  const unsigned lane = thread % 32;
  const unsigned bit = 1u << lane;
  if ((mask & bit) == 0)
    fail_with(thread, [=, &site] { return describe_warp_op(op, mask, site) + " does not include the calling lane"; });
  unsigned source = lane;
  if (is_shuffle(op)) {
    if (!is_valid_width(width)) {
      fail_with(thread, [=, &site] {
        return describe_warp_op(op, mask, site) + " has width " + std::to_string(width) +
               "; it must be a power of two from 1 to 32";
      });
    }
    source = source_lane(op, lane, lane_argument, width);
  }
  // Needs no other lane, so it also works in the plain loop without switching the block to fibers.
  if (mask == bit) return alone_in_collective(op, mask, value, source, site);

  ensure_fiber_mode();
  const unsigned warp_index = thread / 32;
  WarpMeeting& warp = warps_[warp_index];
  // Checked on arrival, because a lane that is gone can never complete the mask.
  if (const unsigned gone = mask & warp.exited) {
    fail_with(thread, [=, &site] {
      return describe_warp_op(op, mask, site) + " names lanes " + hex_mask(gone) +
             ", which have exited or are not part of the block";
    });
  }
  warp.op[lane] = op;
  warp.mask[lane] = mask;
  warp.source[lane] = source;
  warp.value[lane] = value;
  warp.site[lane] = site;
  warp.arrived |= bit;
  // Only the bits of this call's mask count, so disjoint groups can meet in one warp at once: mask
  // 0x0F completes while lanes of 0xF0 still wait.
  if ((warp.arrived & mask) == mask) {
    complete_warp_collective(warp, warp_index, mask, lane);
  } else {
    // wait_here(), with what this path already holds in registers.
    ThreadSlot& slot = threads_[thread];
    slot.in_warp_collective = true;
    slot.state = ThreadState::waiting;
    warp.blocked |= bit;
    // This lane may be the last one that __activemask waiters were held up by. Settling before
    // suspend() lets the scheduler find them ready.
    settle_activemask(warp, warp_index);
    suspend();
  }
  // Stays valid until this lane arrives again, because a later completion needs its arrived bit
  // set anew.
  return warp.result[lane];
}

// A collective whose mask holds only the caller completes at once.
std::uint64_t Block::alone_in_collective(WarpOp op, unsigned mask, std::uint64_t value, unsigned source,
                                         const std::source_location& site) {
  if (is_shuffle(op)) {
    // The mask has a single bit, so this passes only when the source is the caller itself.
    if ((mask >> source & 1) == 0) {
      fail_with(current_, [&] {
        return describe_warp_op(op, mask, site) + " reads lane " + std::to_string(source) +
               ", which is not in the mask";
      });
    }
    return value;
  }
  switch (op) {
    case WarpOp::ballot:
    case WarpOp::any:
    case WarpOp::all:
      // With one lane the ballot is either the mask or zero, which also serves as the truth value
      // of any and all.
      return value != 0 ? mask : 0;
    case WarpOp::match_any:
    case WarpOp::match_all:
      return mask;
    default:
      return 0;
  }
}

// The last lane of the mask has arrived: compute every lane's result and wake
// them. All lanes make the same call (debug mode checks it), so the caller's
// kind of collective decides how results are formed; the source lanes of
// shuffles are each lane's own.
void Block::complete_warp_collective(WarpMeeting& warp, unsigned warp_index, unsigned mask, unsigned caller_lane) {
  if (check_masks_) check_lanes_agree(warp, warp_index, mask, caller_lane);
  const unsigned first_thread = warp_index * 32;
  const WarpOp op = warp.op[caller_lane];
  if (is_shuffle(op)) {
    // Visits the set bits from the lowest up, dropping one per step: mask 0b1010 gives lanes 1 and
    // 3.
    for (unsigned lanes = mask; lanes != 0; lanes &= lanes - 1) {
      const unsigned lane = static_cast<unsigned>(__builtin_ctz(lanes));
      const unsigned source = warp.source[lane];
      if ((mask >> source & 1) == 0) {
        fail_with(first_thread + lane, [&] {
          return describe_warp_op(warp.op[lane], warp.mask[lane], warp.site[lane]) + " reads lane " +
                 std::to_string(source) + ", which is not in the mask";
        });
      }
      // Results have their own array, so no lane's operand is overwritten before another lane
      // reads it.
      warp.result[lane] = warp.value[source];
    }
  } else if (op == WarpOp::match_any) {
    for (unsigned lanes = mask; lanes != 0; lanes &= lanes - 1) {
      const unsigned lane = static_cast<unsigned>(__builtin_ctz(lanes));
      unsigned equal = 0;
      for (unsigned others = mask; others != 0; others &= others - 1) {
        const unsigned other = static_cast<unsigned>(__builtin_ctz(others));
        // Values 7, 7, 9 in lanes 0 to 2 give the results 0b011, 0b011 and 0b100.
        if (warp.value[other] == warp.value[lane]) equal |= 1u << other;
      }
      warp.result[lane] = equal;
    }
  } else if (op != WarpOp::syncwarp) {
    // Votes get the ballot of the mask's predicates, match_all the mask if all values agree.
    unsigned ballot = 0;
    bool all_equal = true;
    for (unsigned lanes = mask; lanes != 0; lanes &= lanes - 1) {
      const unsigned lane = static_cast<unsigned>(__builtin_ctz(lanes));
      if (warp.value[lane] != 0) ballot |= 1u << lane;
      all_equal = all_equal && warp.value[lane] == warp.value[caller_lane];
    }
    // For mask 0b1011 with values 5, 0, 5 in lanes 0, 1 and 3, votes get 0b1001 and match_all gets
    // 0.
    const std::uint64_t result = op == WarpOp::match_all ? (all_equal ? mask : 0) : ballot;
    for (unsigned lanes = mask; lanes != 0; lanes &= lanes - 1) warp.result[__builtin_ctz(lanes)] = result;
  }
  // Clears the bits of the whole mask at once, which is why the loop below can use enqueue_ready()
  // instead of make_ready(). The caller is left out there because it is still running.
  warp.arrived &= ~mask;
  warp.blocked &= ~mask;
  for (unsigned lanes = mask & ~(1u << caller_lane); lanes != 0; lanes &= lanes - 1) {
    const unsigned thread = first_thread + static_cast<unsigned>(__builtin_ctz(lanes));
    threads_[thread].state = ThreadState::ready;
    enqueue_ready(thread);
  }
}

void Block::check_lanes_agree(const WarpMeeting& warp, unsigned warp_index, unsigned mask, unsigned caller_lane) {
  for (unsigned lanes = mask; lanes != 0; lanes &= lanes - 1) {
    const unsigned lane = static_cast<unsigned>(__builtin_ctz(lanes));
    // The fault is reported for the lane that differs from the caller, before any result is
    // written.
    if (warp.mask[lane] != mask || warp.op[lane] != warp.op[caller_lane]) {
      fail_with(warp_index * 32 + lane, [&] {
        return describe_warp_op(warp.op[lane], warp.mask[lane], warp.site[lane]) + " meets lane " +
               std::to_string(caller_lane) + " in " +
               describe_warp_op(warp.op[caller_lane], mask, warp.site[caller_lane]) +
               " (the lanes of a collective must make the same call with the same mask)";
      });
    }
  }
}

unsigned Block::active_lanes(const std::source_location& site) {
  ensure_fiber_mode();
  const unsigned lane = current_ % 32;
  WarpMeeting& warp = warps_[current_ / 32];
  warp.op[lane] = WarpOp::activemask;
  warp.mask[lane] = 0;
  warp.site[lane] = site;
  // Must be set before wait_here(), which settles the warp and may release the __activemask lanes
  // at once. That happens when all 32 lanes are blocked or exited, so the caller waits even if no
  // other lane takes part.
  warp.at_activemask |= 1u << lane;
  threads_[current_].in_warp_collective = true;
  wait_here();
  return static_cast<unsigned>(warp.result[lane]);
}

void Block::yield_polling_thread() {
  if (launch_->failed.load(std::memory_order_relaxed)) leave_block();  // what it waits for may never come
  ensure_fiber_mode();
  // With no other thread ready, the caller keeps running and only offers its processor to other
  // workers.
  if (!has_ready()) {
    std::this_thread::yield();  // only another worker can change what it polls
    return;
  }
  // Queueing itself first means suspend() always finds a ready thread, so polling is never taken
  // for a deadlock. In unshuffled order, the threads already queued run first.
  make_ready(current_);
  suspend();
}

namespace {

// Without a running block there is no launch to fail, so the process is aborted.
[[noreturn, gnu::cold]] void called_outside_a_kernel(const char* operation) {
  std::fprintf(stderr, "cpu_device: %s called outside a kernel\n", operation);
  std::abort();
}

}  // namespace

int block_barrier(BarrierKind kind, int predicate, const std::source_location& site) {
  Block* block = running_block();
  if (block == nullptr) called_outside_a_kernel(barrier_name(kind));
  return block->barrier(kind, predicate, site);
}

std::uint64_t warp_collective(WarpOp op, unsigned mask, std::uint64_t value, std::int64_t lane_argument, int width,
                              const std::source_location& site) {
  Block* block = running_block();
  if (block == nullptr) called_outside_a_kernel(warp_op_name(op));
  return block->warp_collective(op, mask, value, lane_argument, width, site);
}

unsigned active_lanes(const std::source_location& site) {
  Block* block = running_block();
  if (block == nullptr) called_outside_a_kernel("__activemask");
  return block->active_lanes(site);
}

void yield_polling_thread() {
  // Outside a kernel this does nothing, unlike the collectives, which abort.
  if (Block* block = running_block()) block->yield_polling_thread();
}

}  // namespace cpu_device::detail
