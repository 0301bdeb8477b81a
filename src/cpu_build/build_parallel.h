#pragma once
// Build work on the host's cores (cpu_engine::for_each_chunk), with a team no larger than the work's chunks:
// waking every worker for a few chunks costs more than the chunks take, most of all on a busy machine where
// the team's last thread to be scheduled holds up the whole stage. Work of one chunk runs on the calling
// thread. Either way with subnormals flushed to zero, as the CPU device's workers run the kernels.
#include <cpu_device/float_mode.h>
#include <omp.h>

#include <algorithm>
#include <cstddef>

#include "cpu_engine/host_parallel.h"

namespace korvex::cpu_build {

/// Calls body(begin, end) for consecutive chunks [begin, end) of `chunk` positions covering [0, count).
/// body must not throw.
template <class Body>
void for_each_range(std::size_t count, std::size_t chunk, Body&& body) {
  const std::size_t chunks = (count + chunk - 1) / chunk;
  if (chunks <= 1) {
    const cpu_device::FlushToZeroScope flush_to_zero;
    if (count > 0) body(std::size_t{0}, count);
    return;
  }
  const int workers = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(std::min<std::size_t>(chunks, static_cast<std::size_t>(workers))));
  cpu_engine::for_each_chunk(
      count, [&](std::size_t begin, std::size_t end, unsigned) { body(begin, end); }, chunk);
  omp_set_num_threads(workers);
}

}  // namespace korvex::cpu_build
