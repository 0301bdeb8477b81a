#pragma once
// What the execution side of the CPU device (launches, fibers, collectives) needs
// from the runtime. Call these on the host thread that made the runtime call: the
// last error, like CUDA's, belongs to a host thread.
#include <cuda_runtime_api.h>

namespace cpu_device {

/// Makes `error` the calling thread's last error (cudaGetLastError returns and clears it).
/// cudaSuccess leaves the last error as it is.
void record_error(cudaError_t error);

/// True for 0, cudaStreamLegacy, cudaStreamPerThread and streams created and not yet destroyed.
bool is_valid_stream(cudaStream_t stream);

/// True once after a test asked for the next launch to fail (see test_hooks.h).
bool take_injected_launch_failure();

/// Adds an operation (e.g. "launch", "cooperative launch") to every live CallRecorder;
/// the second form also names the stream it was queued on. Cheap when nothing records.
void record_call(const char* operation);
void record_call(const char* operation, cudaStream_t stream);

/// The device's properties, as cudaGetDeviceProperties reports them (launch limits among them).
const cudaDeviceProp& device_properties();

}  // namespace cpu_device
