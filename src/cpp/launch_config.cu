#include <map>
#include <mutex>

#include "launch_config.h"

namespace korvex {

DeviceLaunchLimits device_launch_limits(int device) {
  static std::mutex mutex;
  static std::map<int, DeviceLaunchLimits> known;
  const std::lock_guard lock(mutex);
  if (const auto found = known.find(device); found != known.end()) return found->second;
  cudaDeviceProp properties{};
  const cudaError_t status = cudaGetDeviceProperties(&properties, device);
  KORVEX_CUDA_CHECK(status);
  if (status != cudaSuccess) return {};
  const DeviceLaunchLimits limits{static_cast<unsigned>(properties.multiProcessorCount),
                                  properties.cooperativeLaunch != 0};
  known.emplace(device, limits);
  return limits;
}

}  // namespace korvex
