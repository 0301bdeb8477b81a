// Per-thread last error and the texts of the error codes.
#include "runtime_internal.h"

namespace cpu_device {
namespace {

// Failures passed to record_error are kept one per thread, the latest replacing the one before,
// until cudaGetLastError hands the value out and resets it. cudaPeekAtLastError reads the same
// variable without resetting it. Separately from that state, a constant table maps error codes to
// a name and a text, and both string functions search it through find_error. The variable is
// thread_local, so it needs no lock and one thread's failure does not show up in another.
thread_local cudaError_t last_error = cudaSuccess;

struct ErrorText {
  cudaError_t code;
  const char* name;
  const char* text;
};

// Rows are matched by code, so their order is free; a code without a row gets unknown_code_text
// from both string functions.
constexpr ErrorText error_texts[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "an argument is null, out of range or inconsistent"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "device memory could not be allocated"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "the device could not be initialised"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration",
     "the launch configuration exceeds the device's limits"},
    {cudaErrorInvalidSymbol, "cudaErrorInvalidSymbol", "the symbol is not a device variable"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "the pointer is not a device allocation"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection", "the copy direction is not valid"},
    {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction", "the kernel is not a device function"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "there is no device"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "the device ordinal names no device"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle",
     "the stream or event handle is not a live handle"},
    {cudaErrorIllegalState, "cudaErrorIllegalState", "the operation is not allowed in the current state"},
    {cudaErrorNotReady, "cudaErrorNotReady", "the queued work has not finished yet"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "a kernel accessed an illegal address"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources",
     "the launch needs more resources than the device has"},
    {cudaErrorLaunchTimeout, "cudaErrorLaunchTimeout", "the kernel ran out of time"},
    {cudaErrorAssert, "cudaErrorAssert", "a device-side assertion failed"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "the kernel failed while running"},
    {cudaErrorCooperativeLaunchTooLarge, "cudaErrorCooperativeLaunchTooLarge",
     "the cooperative grid does not fit on the device at once"},
    {cudaErrorNotPermitted, "cudaErrorNotPermitted", "the operation is not permitted"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "the device does not support the operation"},
    {cudaErrorUnknown, "cudaErrorUnknown", "an unknown error occurred"},
};

constexpr const char* unknown_code_text = "unrecognized error code";

// Scans from the top and returns a row that lives as long as the program, so its strings can be
// handed out without copying. nullptr means the code has no row.
const ErrorText* find_error(cudaError_t code) {
  for (const ErrorText& entry : error_texts) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

}  // namespace

void record_error(cudaError_t error) {
  // Success is skipped so that a later good call cannot wipe out an unread failure: after
  // cudaErrorInvalidValue and then cudaSuccess, cudaErrorInvalidValue is still stored.
  if (error != cudaSuccess) last_error = error;
}

}  // namespace cpu_device

cudaError_t cudaGetLastError() {
  cpu_device::record_call("cudaGetLastError");
  // Copied out before the reset; a second call with no failure in between returns cudaSuccess.
  const cudaError_t error = cpu_device::last_error;
  cpu_device::last_error = cudaSuccess;
  return error;
}

cudaError_t cudaPeekAtLastError() {
  cpu_device::record_call("cudaPeekAtLastError");
  return cpu_device::last_error;
}

const char* cudaGetErrorString(cudaError_t error) {
  const cpu_device::ErrorText* entry = cpu_device::find_error(error);
  return entry ? entry->text : cpu_device::unknown_code_text;
}

const char* cudaGetErrorName(cudaError_t error) {
  const cpu_device::ErrorText* entry = cpu_device::find_error(error);
  return entry ? entry->name : cpu_device::unknown_code_text;
}
