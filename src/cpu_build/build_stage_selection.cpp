// KORVEX_BUILD_STAGES, read once per process: `native` (or unset) selects the native CPU forms of the build
// stages, `kernels` the device kernels on the CPU device.
#include "build_stage_form.h"
#include "native_form_selection.h"

namespace korvex {

BuildStageForm selected_build_stage_form() {
  static const BuildStageForm form =
      environment_selects_native("KORVEX_BUILD_STAGES") ? BuildStageForm::fastest : BuildStageForm::kernel;
  return form;
}

}  // namespace korvex
