#pragma once
// Kernels, and host code that must give their bits, run with fp32/fp64
// subnormals flushed to zero, inputs and results, as on a GPU built with
// -ftz=true: MXCSR FTZ and DAZ on x86-64, FPCR FZ on
// AArch64 (which leaves binary16 arithmetic alone). Fibers share their
// worker's mode, so it is set before any of them runs. Host steps of plain
// host arithmetic run on the workers with subnormals kept.
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace cpu_device {

/// Sets (kFlush) or clears flush-to-zero for the calling OS thread while it lives.
template <bool kFlush>
class SubnormalModeScope {
 public:
  SubnormalModeScope() : saved_(read()) { write(kFlush ? saved_ | kFlushBits : saved_ & ~kFlushBits); }
  ~SubnormalModeScope() { write(saved_); }
  SubnormalModeScope(const SubnormalModeScope&) = delete;
  SubnormalModeScope& operator=(const SubnormalModeScope&) = delete;

 private:
#if defined(__x86_64__)
  static constexpr std::uint64_t kFlushBits = 0x8040;  // FTZ | DAZ
  static std::uint64_t read() { return _mm_getcsr(); }
  static void write(std::uint64_t mode) { _mm_setcsr(static_cast<unsigned>(mode)); }
#elif defined(__aarch64__)
  static constexpr std::uint64_t kFlushBits = std::uint64_t{1} << 24;  // FZ
  static std::uint64_t read() {
    std::uint64_t mode;
    asm volatile("mrs %0, fpcr" : "=r"(mode));
    return mode;
  }
  static void write(std::uint64_t mode) { asm volatile("msr fpcr, %0" ::"r"(mode)); }
#endif
  std::uint64_t saved_;
};

/// The kernels' mode.
using FlushToZeroScope = SubnormalModeScope<true>;
/// Plain host arithmetic (the default of every thread), for host steps run on the workers.
using KeepSubnormalsScope = SubnormalModeScope<false>;

}  // namespace cpu_device
