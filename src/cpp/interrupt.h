#pragma once
// Interrupt requests (Ctrl-C) for long library calls. The code that calls into the library (the Python binding)
// installs a check; the library asks it between chunks of work, on the thread that called in, and leaves by
// throwing Interrupted, releasing what it holds on the way out.
#include <exception>

namespace korvex {

/// Thrown when the installed check reports an interrupt request.
struct Interrupted : std::exception {
  const char* what() const noexcept override { return "interrupted"; }
};

/// Returns true when the caller asked to stop; it may instead throw an exception of its own (the Python binding
/// throws the pending Python exception). Runs on the thread that called into the library.
using InterruptCheck = bool (*)();

/// Installs `check` (nullptr: never interrupted, the default).
void set_interrupt_check(InterruptCheck check);

/// Throws Interrupted when the installed check reports a request.
void throw_if_interrupted();

}  // namespace korvex
