#pragma once
// Warp collectives with CUDA's semantics. The lanes named by the mask meet in
// one round: each deposits its operand, the last to arrive computes every
// lane's result. Shuffles follow CUDA's rules for `width` (a power of two up
// to 32, splitting the warp into segments): __shfl_sync reads lane
// src_lane mod width of the caller's segment; __shfl_up_sync / __shfl_down_sync
// return the caller's own value when the source would leave the segment;
// __shfl_xor_sync returns it when the source lies in a later segment.
// A collective whose mask names an exited lane, or that reads a lane outside
// its mask, ends the launch with cudaErrorLaunchFailure and one line on stderr.
#include <cpu_device/exec_builtins.h>

#include <cstdint>
#include <cstring>
#include <source_location>
#include <type_traits>

namespace cpu_device::detail {

enum class WarpOp : unsigned char {
  shfl,
  shfl_up,
  shfl_down,
  shfl_xor,
  ballot,
  any,
  all,
  syncwarp,
  match_any,
  match_all,
  activemask
};

/// One round of a collective for the calling lane; returns the lane's result:
/// the source lane's value for shuffles, the ballot of the mask's predicates
/// for votes, the mask of lanes holding an equal value for matches.
std::uint64_t warp_collective(WarpOp op, unsigned mask, std::uint64_t value, std::int64_t lane_argument, int width,
                              const std::source_location& site);
/// The lanes of the caller's warp that execute this __activemask together: it
/// returns once every other lane of the warp waits (here or elsewhere) or has exited.
unsigned active_lanes(const std::source_location& site);

template <class T>
concept WarpValue = std::is_trivially_copyable_v<T> && sizeof(T) <= 8;

template <WarpValue T>
std::uint64_t to_bits(T value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(T));
  return bits;
}

template <WarpValue T>
T shuffle(WarpOp op, unsigned mask, T var, std::int64_t lane_argument, int width, const std::source_location& site) {
  const std::uint64_t bits = warp_collective(op, mask, to_bits(var), lane_argument, width, site);
  T result;
  std::memcpy(&result, &bits, sizeof(T));
  return result;
}

}  // namespace cpu_device::detail

template <cpu_device::detail::WarpValue T>
T __shfl_sync(unsigned mask, T var, int src_lane, int width = warpSize,
              const std::source_location site = std::source_location::current()) {
  return cpu_device::detail::shuffle(cpu_device::detail::WarpOp::shfl, mask, var, src_lane, width, site);
}
template <cpu_device::detail::WarpValue T>
T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = warpSize,
                 const std::source_location site = std::source_location::current()) {
  return cpu_device::detail::shuffle(cpu_device::detail::WarpOp::shfl_up, mask, var, delta, width, site);
}
template <cpu_device::detail::WarpValue T>
T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = warpSize,
                   const std::source_location site = std::source_location::current()) {
  return cpu_device::detail::shuffle(cpu_device::detail::WarpOp::shfl_down, mask, var, delta, width, site);
}
template <cpu_device::detail::WarpValue T>
T __shfl_xor_sync(unsigned mask, T var, int lane_mask, int width = warpSize,
                  const std::source_location site = std::source_location::current()) {
  return cpu_device::detail::shuffle(cpu_device::detail::WarpOp::shfl_xor, mask, var, lane_mask, width, site);
}

inline unsigned __ballot_sync(unsigned mask, int predicate,
                              const std::source_location site = std::source_location::current()) {
  return static_cast<unsigned>(
      cpu_device::detail::warp_collective(cpu_device::detail::WarpOp::ballot, mask, predicate != 0, 0, warpSize, site));
}
inline int __any_sync(unsigned mask, int predicate, const std::source_location site = std::source_location::current()) {
  return cpu_device::detail::warp_collective(cpu_device::detail::WarpOp::any, mask, predicate != 0, 0, warpSize,
                                             site) != 0;
}
inline int __all_sync(unsigned mask, int predicate, const std::source_location site = std::source_location::current()) {
  return cpu_device::detail::warp_collective(cpu_device::detail::WarpOp::all, mask, predicate != 0, 0, warpSize,
                                             site) == mask;
}
inline void __syncwarp(unsigned mask = 0xffffffffu, const std::source_location site = std::source_location::current()) {
  cpu_device::detail::warp_collective(cpu_device::detail::WarpOp::syncwarp, mask, 0, 0, warpSize, site);
}
inline unsigned __activemask(const std::source_location site = std::source_location::current()) {
  return cpu_device::detail::active_lanes(site);
}

template <class T>
requires std::is_arithmetic_v<T> &&
    (sizeof(T) == 4 ||
     sizeof(T) == 8) unsigned __match_any_sync(unsigned mask, T value,
                                               const std::source_location site = std::source_location::current()) {
  return static_cast<unsigned>(cpu_device::detail::warp_collective(
      cpu_device::detail::WarpOp::match_any, mask, cpu_device::detail::to_bits(value), 0, warpSize, site));
}
template <class T>
requires std::is_arithmetic_v<T> &&
    (sizeof(T) == 4 ||
     sizeof(T) == 8) unsigned __match_all_sync(unsigned mask, T value, int* predicate,
                                               const std::source_location site = std::source_location::current()) {
  const auto lanes = static_cast<unsigned>(cpu_device::detail::warp_collective(
      cpu_device::detail::WarpOp::match_all, mask, cpu_device::detail::to_bits(value), 0, warpSize, site));
  *predicate = lanes != 0;
  return lanes;
}
