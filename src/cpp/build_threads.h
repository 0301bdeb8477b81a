#pragma once
// The OpenMP threads a build's Thrust steps may use in the CPU build (the native build stages run on the
// device's workers): one per kPrimitivesPerBuildThread primitives, at most as many as OpenMP would use. Waking a team costs more than a
// small build's steps take (about a millisecond for fifteen threads on a busy machine, and the sort wakes its
// team several times), while a large build is limited by its memory traffic well before every core is busy.
// The CUDA build has no host threads to limit.
#include <algorithm>
#include <cstddef>

#if defined(KORVEX_DEVICE_CPU)
#include <omp.h>
#endif

namespace korvex {

/// Primitives per thread of a build's OpenMP teams.
inline constexpr std::size_t kPrimitivesPerBuildThread = 10240;

/// While it lives, OpenMP teams started by the calling thread have at most one thread per
/// kPrimitivesPerBuildThread of n primitives (and at least one).
class BuildThreads {
 public:
  explicit BuildThreads(std::size_t n) {
#if defined(KORVEX_DEVICE_CPU)
    const std::size_t wanted = std::max<std::size_t>(1, n / kPrimitivesPerBuildThread);
    omp_set_num_threads(static_cast<int>(std::min(wanted, static_cast<std::size_t>(saved_))));
#else
    (void)n;
#endif
  }
  ~BuildThreads() {
#if defined(KORVEX_DEVICE_CPU)
    omp_set_num_threads(saved_);
#endif
  }
  BuildThreads(BuildThreads const&) = delete;
  BuildThreads& operator=(BuildThreads const&) = delete;

 private:
#if defined(KORVEX_DEVICE_CPU)
  int saved_ = omp_get_max_threads();
#endif
};

}  // namespace korvex
