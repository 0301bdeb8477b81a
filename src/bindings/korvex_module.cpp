// The Python module korvex_module. A failure while registering its contents makes the import raise
// ImportError (nanobind's module entry point). Long calls check for Ctrl-C between chunks of work.
#include <nanobind/nanobind.h>

#include "docstrings.h"
#include "engine_bindings.h"
#include "python_interrupts.h"
#if KORVEX_PYTHON_TEST_HOOKS
#include "test_hooks.h"
#endif

NB_MODULE(korvex_module, module) {
  module.doc() = korvex::docstrings::module;
  bind_korvex_engine(module);
  install_python_interrupt_check();
#if KORVEX_PYTHON_TEST_HOOKS
  bind_test_hooks(module);
#endif
}
