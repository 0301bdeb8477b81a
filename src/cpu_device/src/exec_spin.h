#pragma once
// Busy waiting that stays polite when there are more runnable OS threads than
// cores: a short burst of pause instructions, then yielding the core.
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace cpu_device::detail {

inline void cpu_relax() {
#if defined(__x86_64__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

class SpinWait {
 public:
  void pause() {
    if (++spins_ < kPauseSpins) {
      cpu_relax();
    } else {
      std::this_thread::yield();
    }
  }

 private:
  static constexpr unsigned kPauseSpins = 1024;
  unsigned spins_ = 0;
};

}  // namespace cpu_device::detail
