#pragma once
// A checking mode of the CPU device for hunting warp-level bugs. It can be
// set by a test through set_debug_mode, or for a whole process through the
// environment variable KORVEX_CPU_DEVICE_DEBUG=<seed> (mask checks on; a
// non-zero seed also shuffles the order of threads).
#include <cstdint>

namespace cpu_device {

struct DebugMode {
  /// Every lane taking part in a warp collective must pass the same mask and
  /// call the same collective; otherwise the launch fails.
  bool check_masks = false;
  /// Non-zero: the threads of each block start, and resume after collectives,
  /// in a pseudo-random order drawn from this seed and the block index
  /// (exposes a missing __syncwarp or __syncthreads). Zero: thread order.
  std::uint64_t schedule_seed = 0;
};

/// Applies to launches started after the call.
void set_debug_mode(const DebugMode& mode);
DebugMode debug_mode();

}  // namespace cpu_device
