#pragma once
// Build work on the device's workers (korvex::for_each_chunk), no more of them than the work has chunks:
// waking every worker for a few chunks costs more than the chunks take, most of all on a busy machine where
// the last worker to be scheduled holds up the whole stage. Work of one chunk runs on the calling thread.
// Either way with subnormals flushed to zero, as the CPU device's workers run the kernels.
#include <cstddef>

#include "cpu_host/host_parallel.h"

namespace korvex::cpu_build {

/// Calls body(begin, end) for consecutive chunks [begin, end) of `chunk` positions covering [0, count).
/// body must not throw.
template <class Body>
void for_each_range(std::size_t count, std::size_t chunk, Body&& body) {
  for_each_chunk(
      count, [&](std::size_t begin, std::size_t end, unsigned) { body(begin, end); }, chunk);
}

}  // namespace korvex::cpu_build
