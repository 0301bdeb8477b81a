#pragma once
// Query work spread over all cores: chunks of consecutive positions handed out dynamically to OpenMP threads,
// each running with subnormals flushed to zero as the CPU device's workers do, so that the same arithmetic
// gives the kernels' bits.
#include <cpu_device/float_mode.h>
#include <omp.h>

#include <cstddef>

namespace korvex::cpu_engine {

/// Positions per chunk: small enough to balance uneven traversals, large enough that neighbouring queries
/// share the cache.
inline constexpr std::size_t kQueriesPerChunk = 64;

/// Threads that for_each_chunk may use (thread indices are below this).
inline unsigned worker_count() { return static_cast<unsigned>(omp_get_max_threads()); }

/// Calls body(begin, end, thread) for consecutive chunks [begin, end) of `chunk` positions covering [0, count),
/// on all threads. body must not throw.
template <class Body>
void for_each_chunk(std::size_t count, Body&& body, std::size_t chunk = kQueriesPerChunk) {
  const std::size_t chunks = (count + chunk - 1) / chunk;
#pragma omp parallel
  {
    const cpu_device::FlushToZeroScope flush_to_zero;
    const unsigned thread = static_cast<unsigned>(omp_get_thread_num());
#pragma omp for schedule(dynamic, 1)
    for (std::size_t c = 0; c < chunks; ++c) {
      const std::size_t begin = c * chunk;
      const std::size_t end = begin + chunk < count ? begin + chunk : count;
      body(begin, end, thread);
    }
  }
}

}  // namespace korvex::cpu_engine
