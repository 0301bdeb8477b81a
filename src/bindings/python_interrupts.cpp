#include "python_interrupts.h"

#include <nanobind/nanobind.h>

#include "interrupt.h"

namespace nb = nanobind;

namespace {

// Only the main thread handles signals; on other threads Python returns at once.
bool python_signal_pending() {
  nb::gil_scoped_acquire locked;
  if (PyErr_CheckSignals() != 0) throw nb::python_error();
  return false;
}

}  // namespace

void install_python_interrupt_check() { korvex::set_interrupt_check(&python_signal_pending); }
