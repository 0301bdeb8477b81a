#pragma once
// Block-wide barriers. __syncthreads waits for every thread of the block that
// has not exited, and all of them must wait at the same __syncthreads: threads
// meeting at different ones (a divergent barrier), or a barrier that can never
// complete, end the launch with cudaErrorLaunchFailure and one line on stderr.
#include <source_location>

namespace cpu_device::detail {

enum class BarrierKind : unsigned char { sync, count, all, any, grid };

/// Waits for the block; returns the number of threads that passed a non-zero
/// predicate (count), or whether all / any did.
int block_barrier(BarrierKind kind, int predicate, const std::source_location& site);

}  // namespace cpu_device::detail

inline void __syncthreads(const std::source_location site = std::source_location::current()) {
  cpu_device::detail::block_barrier(cpu_device::detail::BarrierKind::sync, 0, site);
}
inline int __syncthreads_count(int predicate, const std::source_location site = std::source_location::current()) {
  return cpu_device::detail::block_barrier(cpu_device::detail::BarrierKind::count, predicate, site);
}
inline int __syncthreads_and(int predicate, const std::source_location site = std::source_location::current()) {
  return cpu_device::detail::block_barrier(cpu_device::detail::BarrierKind::all, predicate, site);
}
inline int __syncthreads_or(int predicate, const std::source_location site = std::source_location::current()) {
  return cpu_device::detail::block_barrier(cpu_device::detail::BarrierKind::any, predicate, site);
}
