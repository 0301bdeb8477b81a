#pragma once
#include <nanobind/nanobind.h>

/// Registers the class KorvexEngine and its members, in their documented order.
void bind_korvex_engine(nanobind::module_& module);
