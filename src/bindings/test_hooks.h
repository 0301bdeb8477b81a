#pragma once
#include <nanobind/nanobind.h>

/// Registers the submodule `testing`: the CPU device's test controls, for the module's own tests. Built only
/// with KORVEX_PYTHON_TEST_HOOKS.
void bind_test_hooks(nanobind::module_& module);
