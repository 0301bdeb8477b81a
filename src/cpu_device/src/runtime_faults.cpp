// Fault injection for tests: a chosen allocation or the next launch fails.
#include <atomic>

#include "runtime_internal.h"

namespace cpu_device {
namespace {

// Allocations still to pass before the injected one fails; 0 when none is pending.
std::atomic<int> allocations_until_failure{0};
std::atomic<bool> launch_failure_pending{false};

}  // namespace

void inject_allocation_failure(int k) { allocations_until_failure.store(k > 0 ? k : 0); }

void inject_launch_failure() { launch_failure_pending.store(true); }

void clear_injected_failures() {
  allocations_until_failure.store(0);
  launch_failure_pending.store(false);
}

bool take_injected_allocation_failure() {
  int remaining = allocations_until_failure.load();
  while (remaining > 0) {
    if (allocations_until_failure.compare_exchange_weak(remaining, remaining - 1)) return remaining == 1;
  }
  return false;
}

bool take_injected_launch_failure() { return launch_failure_pending.exchange(false); }

}  // namespace cpu_device
