// Theoretical occupancy of one kernel on one architecture, from the CUDA
// toolkit's header-only occupancy calculator (no GPU or driver needed).
// usage: occupancy <major> <minor> <threads/SM> <shared bytes/SM> <optin shared bytes/block>
//                  <registers/thread> <static shared bytes> <block size>
// prints: <active blocks per SM> <occupancy in percent> <limiting factors>
#include <cuda_occupancy.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: %s major minor threads_per_sm smem_per_sm smem_optin regs static_smem block\n", argv[0]);
    return 2;
  }
  cudaOccDeviceProp device;
  device.computeMajor = std::atoi(argv[1]);
  device.computeMinor = std::atoi(argv[2]);
  device.maxThreadsPerBlock = 1024;
  device.maxThreadsPerMultiprocessor = std::atoi(argv[3]);
  device.regsPerBlock = 65536;
  device.regsPerMultiprocessor = 65536;
  device.warpSize = 32;
  device.sharedMemPerBlock = 48 * 1024;
  device.sharedMemPerMultiprocessor = std::strtoull(argv[4], nullptr, 10);
  device.numSms = 1;
  device.sharedMemPerBlockOptin = std::strtoull(argv[5], nullptr, 10);
  device.reservedSharedMemPerBlock = device.computeMajor >= 8 ? 1024 : 0;

  cudaOccFuncAttributes function;
  function.maxThreadsPerBlock = 1024;
  function.numRegs = std::atoi(argv[6]);
  function.sharedSizeBytes = std::strtoull(argv[7], nullptr, 10);
  const int block = std::atoi(argv[8]);

  cudaOccDeviceState state;
  cudaOccResult result;
  if (cudaOccMaxActiveBlocksPerMultiprocessor(&result, &device, &function, &state, block, 0) != CUDA_OCC_SUCCESS) {
    std::fprintf(stderr, "occupancy calculator refused the input\n");
    return 1;
  }
  std::string limits;
  if (result.limitingFactors & OCC_LIMIT_WARPS) limits += "warps,";
  if (result.limitingFactors & OCC_LIMIT_REGISTERS) limits += "registers,";
  if (result.limitingFactors & OCC_LIMIT_SHARED_MEMORY) limits += "shared,";
  if (result.limitingFactors & OCC_LIMIT_BLOCKS) limits += "blocks,";
  if (!limits.empty()) limits.pop_back();
  const double warps = result.activeBlocksPerMultiprocessor * ((block + 31) / 32);
  std::printf("%d %.0f %s\n", result.activeBlocksPerMultiprocessor,
              100.0 * warps / (device.maxThreadsPerMultiprocessor / 32), limits.empty() ? "-" : limits.c_str());
  return 0;
}
