#pragma once
// The CPU build's choice, per concern, between its native CPU form and the device kernels on the CPU device,
// made by an environment variable. The CUDA build has only the kernels.

namespace korvex {

#if defined(KORVEX_DEVICE_CPU)
inline constexpr bool kNativeFormsBuilt = true;
#else
inline constexpr bool kNativeFormsBuilt = false;
#endif

/// Whether the environment variable `variable` selects the native form: unset, empty or `native` selects it,
/// `kernels` selects the kernels, and any other value is refused with std::runtime_error naming the variable.
bool environment_selects_native(const char* variable);

}  // namespace korvex
