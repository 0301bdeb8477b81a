#pragma once
// Ctrl-C during long calls: the library asks between chunks of work whether a signal is pending in Python.

/// Installs the library's interrupt check. The check takes the interpreter lock for a moment and runs
/// Python's signal handlers; when one raises (KeyboardInterrupt for Ctrl-C), that exception leaves the call.
void install_python_interrupt_check();
