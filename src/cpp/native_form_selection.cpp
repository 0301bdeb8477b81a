/*
 * Turns an environment variable's text, read afresh on each call, into a yes/no choice or an
 * exception.
 */
#include "native_form_selection.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace korvex {

bool environment_selects_native(const char* variable) {
  const char* value = std::getenv(variable);
  // A std::string cannot be built from the null that getenv returns when unset.
  const std::string name = value == nullptr ? "" : value;
  if (name.empty() || name == "native") return true;
  if (name == "kernels") return false;
  // Matching is exact, so "Native" or "kernels " also throws.
  throw std::runtime_error(std::string(variable) + " must be 'native' or 'kernels', not '" + name + "'.");
}

}  // namespace korvex
