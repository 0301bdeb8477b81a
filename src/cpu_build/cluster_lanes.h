#pragma once
// The 32 lanes of one leaf cluster as the kernels' warp sees them: each lane's primitive, or the sentinel past
// the last primitive.
#include "geometry.h"
#include "warp_order.h"

namespace korvex::cpu_build {

template <class T>
struct ClusterLanes {
  T primitive[kLanes];
  bool valid[kLanes];

  /// Cluster c of the n primitives of `geometry`.
  static ClusterLanes load(SoAView<T> const& geometry, unsigned c) {
    const auto n = static_cast<unsigned>(geometry.count);
    ClusterLanes lanes;
    for (unsigned k = 0; k < kLanes; ++k) {
      const unsigned t = c * kLanes + k;
      lanes.valid[k] = t < n;
      lanes.primitive[k] = T::load(geometry, lanes.valid[k] ? t : n, n);
    }
    return lanes;
  }
};

}  // namespace korvex::cpu_build
