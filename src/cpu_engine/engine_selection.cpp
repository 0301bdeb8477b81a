// KORVEX_QUERY_ENGINE, read once per process: `native` (or unset) selects the native CPU engine, `kernels`
// the device kernels on the CPU device.
#include "native_form_selection.h"
#include "query_engine.h"

namespace korvex {

bool native_query_engine_selected() {
  static const bool native = environment_selects_native("KORVEX_QUERY_ENGINE");
  return native;
}

}  // namespace korvex
