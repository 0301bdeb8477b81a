#pragma once
// Which form the build's costly stages take. The CPU build has native CPU forms of them (src/cpu_build) that
// write the kernels' arrays, byte for byte, at CPU speed; the build uses them unless the environment variable
// KORVEX_BUILD_STAGES, read once, is `kernels`. The CUDA build has only the kernels.
namespace korvex {

#if defined(KORVEX_DEVICE_CPU)
inline constexpr bool kNativeBuildStagesBuilt = true;
#else
inline constexpr bool kNativeBuildStagesBuilt = false;
#endif

/// `fastest`: the native CPU forms where the build has them; `kernel`: the device kernels.
enum class BuildStageForm { fastest, kernel };

/// The form KORVEX_BUILD_STAGES selects: `native` (or unset) gives fastest, `kernels` gives kernel; any other
/// value is refused with std::runtime_error. Defined in the CPU build only.
BuildStageForm selected_build_stage_form();

/// The form a build takes unless told otherwise: the selected one in the CPU build, the kernels in the CUDA build.
inline BuildStageForm default_build_stage_form() {
  if constexpr (kNativeBuildStagesBuilt) return selected_build_stage_form();
  return BuildStageForm::kernel;
}

}  // namespace korvex
