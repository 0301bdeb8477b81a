/*
 * Keeps one process-wide debug mode behind a mutex, taken from the environment on first use and
 * replaceable afterwards.
 */
#include <cpu_device/exec_debug.h>

#include <cstdlib>
#include <mutex>

namespace cpu_device {
namespace {

DebugMode mode_from_environment() {
  const char* setting = std::getenv("KORVEX_CPU_DEVICE_DEBUG");
  if (setting == nullptr) return {};
  // Any set value turns the mode on, even 0; text without a leading number parses as 0.
  return DebugMode{true, std::strtoull(setting, nullptr, 10)};
}

struct DebugSetting {
  std::mutex mutex;
  DebugMode mode = mode_from_environment();
};

DebugSetting& setting() {
  static DebugSetting debug;
  return debug;
}

}  // namespace

void set_debug_mode(const DebugMode& mode) {
  std::lock_guard lock(setting().mutex);
  setting().mode = mode;
}

DebugMode debug_mode() {
  std::lock_guard lock(setting().mutex);
  return setting().mode;
}

}  // namespace cpu_device
