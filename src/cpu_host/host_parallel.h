#pragma once
// Work of the native forms spread over all cores (the query engine's and the build stages'): chunks of
// consecutive positions handed out dynamically to the CPU device's workers, which run with subnormals flushed
// to zero, so that the same arithmetic gives the kernels' bits.
#include <cpu_device/execution.h>
#include <cpu_device/float_mode.h>
#include <cpu_device/host_tasks.h>

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace korvex {

/// Positions per chunk: small enough to balance uneven traversals, large enough that neighbouring queries
/// share the cache.
inline constexpr std::size_t kQueriesPerChunk = 64;
/// Elements per chunk of plain element-wise work: enough that handing out a chunk costs little beside it.
inline constexpr std::size_t kElementsPerChunk = 16384;

/// Workers that for_each_chunk may use (worker indices are below this).
inline unsigned worker_count() { return static_cast<unsigned>(cpu_device::worker_count()); }

/// Calls body(begin, end, worker) for consecutive chunks [begin, end) of `chunk` positions covering [0, count),
/// on as many workers as there are chunks (a single chunk on the calling thread, in the workers' mode): waking
/// a worker costs more than a small chunk takes. body must not throw.
template <class Body>
void for_each_chunk(std::size_t count, Body&& body, std::size_t chunk = kQueriesPerChunk) {
  if (count == 0) return;
  if (count <= chunk) {
    const cpu_device::FlushToZeroScope flush_to_zero;
    body(0, count, 0u);
    return;
  }
  struct Work {
    Body& body;
    std::size_t count, chunk;
    std::atomic<std::size_t> next_begin{0};
  } work{body, count, chunk};
  cpu_device::run_on_workers(
      [](void* context, unsigned worker) {
        Work& w = *static_cast<Work*>(context);
        for (std::size_t begin = w.next_begin.fetch_add(w.chunk, std::memory_order_relaxed); begin < w.count;
             begin = w.next_begin.fetch_add(w.chunk, std::memory_order_relaxed)) {
          w.body(begin, begin + w.chunk < w.count ? begin + w.chunk : w.count, worker);
        }
      },
      &work, static_cast<unsigned>(std::min<std::size_t>((count + chunk - 1) / chunk, worker_count())));
}

/// out[i] = step(in[i]) for i < n, on all workers, in plain host arithmetic (subnormals kept), as on any host
/// thread: for the queries' host steps (frame mapping, Morton codes). step must not throw.
template <class In, class Out, class Step>
void transform_on_workers(const In* in, std::size_t n, Out* out, Step step) {
  for_each_chunk(
      n,
      [&](std::size_t begin, std::size_t end, unsigned) {
        const cpu_device::KeepSubnormalsScope keep_subnormals;
        for (std::size_t i = begin; i < end; ++i) out[i] = step(in[i]);
      },
      kElementsPerChunk);
}

}  // namespace korvex
