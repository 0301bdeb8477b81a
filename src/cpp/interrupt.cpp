/*
 * Shares one atomic check pointer between all threads of the process.
 */
#include "interrupt.h"

#include <atomic>

namespace korvex {
namespace {

std::atomic<InterruptCheck> installed_check{nullptr};

}  // namespace

void set_interrupt_check(InterruptCheck check) { installed_check.store(check); }

void throw_if_interrupted() {
  // Loaded once, so a concurrent reset to nullptr cannot fall between the test and the call.
  const InterruptCheck check = installed_check.load();
  if (check != nullptr && check()) throw Interrupted();
}

}  // namespace korvex
