#pragma once
// Build work spread over all cores (cpu_engine::for_each_chunk), except work of one chunk, which runs on the
// calling thread: waking the OpenMP team costs more than a small build's stage takes. Either way with
// subnormals flushed to zero, as the CPU device's workers run the kernels.
#include <cpu_device/float_mode.h>

#include <cstddef>

#include "cpu_engine/host_parallel.h"

namespace korvex::cpu_build {

/// Calls body(begin, end) for consecutive chunks [begin, end) of `chunk` positions covering [0, count).
/// body must not throw.
template <class Body>
void for_each_range(std::size_t count, std::size_t chunk, Body&& body) {
  if (count <= chunk) {
    const cpu_device::FlushToZeroScope flush_to_zero;
    if (count > 0) body(std::size_t{0}, count);
    return;
  }
  cpu_engine::for_each_chunk(
      count, [&](std::size_t begin, std::size_t end, unsigned) { body(begin, end); }, chunk);
}

}  // namespace korvex::cpu_build
