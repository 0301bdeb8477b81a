// KORVEX_BUILD_STAGES, read once per process: `native` (or unset) selects the native CPU forms of the build
// stages, `kernels` the device kernels on the CPU device.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "build_stage_form.h"

namespace korvex {
namespace {

BuildStageForm read_selection() {
  const char* value = std::getenv("KORVEX_BUILD_STAGES");
  const std::string name = value == nullptr ? "" : value;
  if (name.empty() || name == "native") return BuildStageForm::fastest;
  if (name == "kernels") return BuildStageForm::kernel;
  throw std::runtime_error("KORVEX_BUILD_STAGES must be 'native' or 'kernels', not '" + name + "'.");
}

}  // namespace

BuildStageForm selected_build_stage_form() {
  static const BuildStageForm form = read_selection();
  return form;
}

}  // namespace korvex
