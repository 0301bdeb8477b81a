#pragma once
// Splits a batch of queries into consecutive chunks and runs them in order, checking for an interrupt request
// before each. Chunk sizes adapt to the time a chunk takes, so that a request is honoured within a fraction
// of a second on any surface, while chunks stay large enough to occupy the whole device.
#include <algorithm>
#include <chrono>
#include <cstddef>

#include "interrupt.h"

namespace korvex {

struct ChunkSizes {
  std::size_t first;
  std::size_t smallest;
  std::size_t largest;
};

/// The next chunk's size after one of `size` queries took `seconds`.
inline std::size_t next_chunk_size(std::size_t size, double seconds, ChunkSizes const& sizes) {
  constexpr double kTargetSeconds = 0.1;
  std::size_t next = size;
  if (seconds < kTargetSeconds / 4) {
    next = size * 2;
  } else if (seconds > kTargetSeconds) {
    next = static_cast<std::size_t>(static_cast<double>(size) * (kTargetSeconds / seconds));
  }
  return std::clamp(next, sizes.smallest, sizes.largest);
}

/// Calls run_chunk(start, size) for consecutive chunks covering [0, n); throws Interrupted between them.
template <class RunChunk>
void for_each_query_chunk(std::size_t n, ChunkSizes const& sizes, RunChunk&& run_chunk) {
  std::size_t size = std::clamp(sizes.first, sizes.smallest, sizes.largest);
  for (std::size_t start = 0; start < n;) {
    throw_if_interrupted();
    const std::size_t m = std::min(size, n - start);
    const auto began = std::chrono::steady_clock::now();
    run_chunk(start, m);
    start += m;
    size = next_chunk_size(size, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(),
                           sizes);
  }
}

}  // namespace korvex
