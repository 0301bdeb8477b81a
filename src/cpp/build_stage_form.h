#pragma once
// Which form the build's costly stages take. The CPU build has native CPU forms of them (src/cpu_build) that
// write the kernels' arrays, byte for byte, at CPU speed; the build uses them unless the environment variable
// KORVEX_BUILD_STAGES, read once, is `kernels`. The CUDA build has only the kernels.
#include "native_form_selection.h"

namespace korvex {

/// `fastest`: the native CPU forms where the build has them; `kernel`: the device kernels.
enum class BuildStageForm { fastest, kernel };

/// The form KORVEX_BUILD_STAGES selects: `native` (or unset) gives fastest, `kernels` gives kernel; any other
/// value is refused with std::runtime_error. Defined in the CPU build only.
BuildStageForm selected_build_stage_form();

/// Runs a build stage in `form`: native() where the CPU build has the native form and `form` selects it,
/// kernel() otherwise. Pass native as a generic lambda (`[&](auto...) {...}`), so that the CUDA build, which
/// has no native forms, never instantiates it.
template <class Native, class Kernel>
void run_stage(BuildStageForm form, Native&& native, Kernel&& kernel) {
  if constexpr (kNativeFormsBuilt) {
    if (form == BuildStageForm::fastest) return native();
  }
  kernel();
}

/// The form a build takes unless told otherwise: the selected one in the CPU build, the kernels in the CUDA build.
inline BuildStageForm default_build_stage_form() {
  if constexpr (kNativeFormsBuilt) return selected_build_stage_form();
  return BuildStageForm::kernel;
}

}  // namespace korvex
