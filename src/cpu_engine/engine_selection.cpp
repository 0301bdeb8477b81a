// KORVEX_QUERY_ENGINE, read once per process: `native` (or unset) selects the native CPU engine, `kernels`
// the device kernels on the CPU device.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "query_engine.h"

namespace korvex {
namespace {

bool read_selection() {
  const char* value = std::getenv("KORVEX_QUERY_ENGINE");
  const std::string name = value == nullptr ? "" : value;
  if (name.empty() || name == "native") return true;
  if (name == "kernels") return false;
  throw std::runtime_error("KORVEX_QUERY_ENGINE must be 'native' or 'kernels', not '" + name + "'.");
}

}  // namespace

bool native_query_engine_selected() {
  static const bool native = read_selection();
  return native;
}

}  // namespace korvex
