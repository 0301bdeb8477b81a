/*
 * Gives Python tests a `testing` submodule to observe and steer the CPU device. Some entries bind
 * the device's own controls directly, while the local helpers turn stream handles and addresses
 * into 64-bit integers that Python can compare and pass back.
 */
#include "test_hooks.h"

#include <cuda_runtime.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cpu_device/test_hooks.h"
#include "utils.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

/// One runtime call: operation, stream handle (None where none applies), buffer address.
using RecordedCall = std::tuple<std::string, std::optional<std::uint64_t>, std::uint64_t>;

// The recorder has to exist before action() runs, and its calls are copied out before it is
// destroyed. The return value of action() is dropped; if it raises, the exception propagates and
// no list is returned.
std::vector<RecordedCall> record_calls(nb::callable const& action) {
  cpu_device::CallRecorder recorder;
  action();
  std::vector<RecordedCall> calls;
  for (cpu_device::RuntimeCall const& call : recorder.calls()) {
    std::optional<std::uint64_t> stream;
    // A call on the default stream gives 0, whereas a call without a stream stays None, so tests
    // can tell the two apart.
    if (call.stream) stream = reinterpret_cast<std::uint64_t>(*call.stream);
    calls.emplace_back(call.operation, stream, reinterpret_cast<std::uint64_t>(call.pointer));
  }
  return calls;
}

// The caller owns the stream and has to pass the handle to destroy_stream.
std::uint64_t create_stream() {
  cudaStream_t stream = nullptr;
  KORVEX_CUDA_CHECK(cudaStreamCreate(&stream));
  return reinterpret_cast<std::uint64_t>(stream);
}

// Expects a handle from create_stream that has not been destroyed yet.
void destroy_stream(std::uint64_t stream) {
  KORVEX_CUDA_CHECK(cudaStreamDestroy(reinterpret_cast<cudaStream_t>(stream)));
}

}  // namespace

void bind_test_hooks(nb::module_& module) {
  nb::module_ testing = module.def_submodule("testing", "Test-only controls of the CPU device.");
  testing.def("live_allocations", &cpu_device::live_allocation_count, "Number of device allocations not yet released.");
  testing.def("record_calls", &record_calls, "action"_a,
              "Calls action() and returns the runtime calls made meanwhile as (operation, stream, address).");
  testing.def("inject_allocation_failure", &cpu_device::inject_allocation_failure, "k"_a,
              "Makes the k-th device allocation from now fail.");
  testing.def("clear_injected_failures", &cpu_device::clear_injected_failures);
  testing.def("limit_device_memory", &cpu_device::limit_device_memory, "bytes"_a,
              "Makes the device's memory this large (0: the host's memory).");
  testing.def("create_stream", &create_stream, "A new stream's raw handle.");
  testing.def("destroy_stream", &destroy_stream, "stream"_a);
}
