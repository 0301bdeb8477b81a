#pragma once
// The lanes of one leaf cluster as the kernels' warp sees them: each lane's primitive, or the sentinel past
// the last primitive.
#include "geometry.h"
#include "tree_shape.h"
#include "warp_order.h"

namespace korvex::cpu_build {

static_assert(kClusterSize == kLanes, "a cluster's primitives are one warp's lanes");

template <class T>
struct ClusterLanes {
  T primitive[kLanes];
  bool valid[kLanes];

  /// Cluster c of the n primitives of `geometry`.
  static ClusterLanes load(SoAView<T> const& geometry, unsigned c) {
    const auto n = static_cast<unsigned>(geometry.count);
    ClusterLanes lanes;
    for (unsigned k = 0; k < kLanes; ++k) {
      const unsigned t = c * kClusterSize + k;
      lanes.valid[k] = t < n;
      lanes.primitive[k] = T::load(geometry, lanes.valid[k] ? t : n, n);
    }
    return lanes;
  }
};

}  // namespace korvex::cpu_build
