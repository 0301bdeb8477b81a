#pragma once
// The orders in which the build kernels' warp collectives combine the kWarpSize lanes' values, for host code that must
// give lane 0's bits. Both reduce the lanes' array in place.
#include "launch_config.h"

namespace korvex::cpu_build {

inline constexpr unsigned kLanes = kWarpSize;

/// Lane 0's result of a butterfly over offsets 16 to 1, each lane combining its own value with its partner's:
/// lane i with lane i + offset, for offsets 16, 8, ..., 1.
template <class V, class Combine>
V butterfly_result(V (&lanes)[kLanes], Combine combine) {
  for (unsigned offset = kLanes / 2; offset > 0; offset /= 2) {
    for (unsigned i = 0; i < offset; ++i) lanes[i] = combine(lanes[i], lanes[i + offset]);
  }
  return lanes[0];
}

/// Lane 0's result of cub::WarpReduce on the CPU device: shuffles down by offsets 1, 2, ..., 16.
template <class V, class Combine>
V shuffle_down_result(V (&lanes)[kLanes], Combine combine) {
  for (unsigned offset = 1; offset < kLanes; offset *= 2) {
    for (unsigned i = 0; i + offset < kLanes; i += 2 * offset) lanes[i] = combine(lanes[i], lanes[i + offset]);
  }
  return lanes[0];
}

}  // namespace korvex::cpu_build
