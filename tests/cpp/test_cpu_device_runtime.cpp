// The CPU device's runtime API: memory registry, handles, errors, copies, symbols,
// device queries, fault injection and call recording.
#include <cpu_device/runtime_hooks.h>
#include <cpu_device/test_hooks.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using cpu_device::CallRecorder;
using cpu_device::RuntimeCall;

// Checks the CPU implementation of the CUDA runtime calls from the host side, comparing returned
// codes, written outputs and the recorded last error with what callers may rely on. Injected
// failures, the device memory limit and the last error outlive a single test, so the fixture
// resets them around each body and keeps no data of its own. Allocation checks take the live count
// or live bytes first and compare against that baseline, because nothing here guarantees that they
// start at zero. Hooks from cpu_device reach what the public API does not show: live totals,
// stream validity, armed failures and the recorded calls.
class Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu_device::clear_injected_failures();
    // Reading the last error is what resets it, so the returned value is dropped on purpose.
    cudaGetLastError();
  }
  // Runs after a fatal ASSERT too, which leaves the test body early. A limit or an armed failure
  // therefore cannot leak into the next test even if the body never reached its own cleanup.
  void TearDown() override {
    cpu_device::clear_injected_failures();
    // A limit of 0 takes off the one set by DeviceOfAFixedMemorySize; with that limit still in
    // place, later tests would run on a device about 1 MiB large.
    cpu_device::limit_device_memory(0);
    cudaGetLastError();
  }
};

// A handle the runtime never created; it must be refused without being dereferenced.
cudaStream_t bogus_stream() { return reinterpret_cast<cudaStream_t>(std::uintptr_t{0x1234560}); }
// The value is non-null, so a refusal has to come from looking the handle up among the known ones
// and not from a null check.
cudaEvent_t bogus_event() { return reinterpret_cast<cudaEvent_t>(std::uintptr_t{0x1234560}); }

// Uses EXPECT because ASSERT needs a function returning void. If the query fails, the caller gets
// the type of the zero-initialised struct along with the reported failure. Device 0 is expected
// for host memory as well as device memory.
cudaMemoryType memory_type_of(const void* pointer) {
  cudaPointerAttributes attributes{};
  EXPECT_EQ(cudaPointerGetAttributes(&attributes, pointer), cudaSuccess);
  EXPECT_EQ(attributes.device, 0);
  return attributes.type;
}

// Never called: just its address is passed to the occupancy and function attribute queries, which
// need some non-null function pointer.
void kernel_stand_in(int*) {}

TEST_F(Runtime, DeviceAllocationsAreAlignedRegisteredAndCounted) {
  for (bool stream_ordered : {false, true}) {
    // The sizes sit around the 256-byte alignment: below it, exactly on it, one byte past it, and
    // a large block of 1 MiB.
    for (std::size_t bytes :
         {std::size_t{1}, std::size_t{3}, std::size_t{256}, std::size_t{257}, std::size_t{1} << 20}) {
      SCOPED_TRACE(testing::Message() << "bytes " << bytes << (stream_ordered ? " async" : ""));
      const std::size_t live_before = cpu_device::live_allocation_count();
      const std::size_t bytes_before = cpu_device::live_allocation_bytes();
      unsigned char* p = nullptr;
      ASSERT_EQ(stream_ordered ? cudaMallocAsync(&p, bytes, 0) : cudaMalloc(&p, bytes), cudaSuccess);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 256, 0u);
      EXPECT_EQ(cpu_device::live_allocation_count(), live_before + 1);
      // The byte counter grows by the requested size and not by a rounded one: a request for 257
      // bytes adds 257, even though the block is aligned to 256.
      EXPECT_EQ(cpu_device::live_allocation_bytes(), bytes_before + bytes);
      std::memset(p, 0, bytes);  // every requested byte is usable

      cudaPointerAttributes attributes{};
      // Asks about the last byte and not the base, so the registry must find an allocation by its
      // address range. For 257 bytes this is offset 256; one byte further would be outside the
      // block.
      ASSERT_EQ(cudaPointerGetAttributes(&attributes, p + bytes - 1), cudaSuccess);
      EXPECT_EQ(attributes.type, cudaMemoryTypeDevice);
      EXPECT_EQ(attributes.device, 0);
      // The query gives back the address it was asked about, not the start of the allocation that
      // holds it.
      EXPECT_EQ(attributes.devicePointer, p + bytes - 1);
      EXPECT_EQ(attributes.hostPointer, nullptr);

      ASSERT_EQ(stream_ordered ? cudaFreeAsync(p, 0) : cudaFree(p), cudaSuccess);
      EXPECT_EQ(cpu_device::live_allocation_count(), live_before);
      EXPECT_EQ(cpu_device::live_allocation_bytes(), bytes_before);
    }
  }
}

TEST_F(Runtime, FreshDeviceMemoryIsNotZero) {
  // A kernel that relies on zeroed memory without a memset must not pass here.
  float* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, 64 * sizeof(float)), cudaSuccess);
  // NaN compares unequal to itself, so isnan is needed here. Elements 0 and 63 are the two ends of
  // the block, which shows that the fill reaches the last float.
  EXPECT_TRUE(std::isnan(p[0]) && std::isnan(p[63]));
  cudaFree(p);
}

TEST_F(Runtime, ZeroByteAllocationsSucceedWithNullAndNullFreesSucceed) {
  const std::size_t live_before = cpu_device::live_allocation_count();
  // The pointer starts out holding its own address, so the null check below fails if the call
  // succeeds without writing its output.
  void* p = &p;
  EXPECT_EQ(cudaMalloc(&p, 0), cudaSuccess);
  EXPECT_EQ(p, nullptr);
  // Made non-null again because the previous call has just set it to null.
  p = &p;
  EXPECT_EQ(cudaMallocAsync(&p, 0, 0), cudaSuccess);
  EXPECT_EQ(p, nullptr);
  // A null result has no registry entry, so zero-byte requests need no matching free.
  EXPECT_EQ(cpu_device::live_allocation_count(), live_before);
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
  EXPECT_EQ(cudaFreeAsync(nullptr, 0), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(nullptr), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(Runtime, ReleasingWhatIsNotALiveAllocationIsInvalidValue) {
  char* device = nullptr;
  char* host = nullptr;
  char* freed = nullptr;
  ASSERT_EQ(cudaMalloc(&device, 64), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&host, 64), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&freed, 64), cudaSuccess);
  // No device allocation may come between this free and the loop below. A new block could reuse
  // the address, and the second free would then release a live allocation instead of being
  // refused.
  ASSERT_EQ(cudaFree(freed), cudaSuccess);
  int local = 0;
  // Taken after the deliberate free, so the count covers device and host, and refused releases
  // must leave it unchanged.
  const std::size_t live = cpu_device::live_allocation_count();

  struct Case {
    const char* what;
    // A plain function pointer lets both free functions share the table. The lambda without
    // captures converts to the same type and supplies the stream argument that cudaFreeAsync
    // needs.
    cudaError_t (*release)(void*);
    void* pointer;
  };
  const Case cases[] = {
      {"stack address", cudaFree, &local},
      {"interior of a device allocation", cudaFree, device + 8},
      {"device allocation freed twice", cudaFree, freed},
      {"host allocation through cudaFree", cudaFree, host},
      {"device allocation through cudaFreeHost", cudaFreeHost, device},
      {"stack address through cudaFreeAsync", [](void* p) { return cudaFreeAsync(p, 0); }, &local},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.release(c.pointer), cudaErrorInvalidValue);
    // Reading also clears the error, so each case has to set it afresh and cannot pass on the
    // previous one's.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  }
  EXPECT_EQ(cpu_device::live_allocation_count(), live);
  // The block must still be registered after the attempts to free its interior and to free it as
  // host memory; the two proper frees below then succeed.
  EXPECT_EQ(memory_type_of(device), cudaMemoryTypeDevice);
  EXPECT_EQ(cudaFree(device), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(host), cudaSuccess);
}

TEST_F(Runtime, PointerAttributesOfHostMemory) {
  std::vector<float> array(16);
  cudaPointerAttributes attributes{};
  ASSERT_EQ(cudaPointerGetAttributes(&attributes, array.data()), cudaSuccess);
  // Ordinary heap memory is reported as unregistered, yet the query succeeds and gives the same
  // address for host and device. Memory from cudaMallocHost is told apart from it by type alone in
  // these checks.
  EXPECT_EQ(attributes.type, cudaMemoryTypeUnregistered);
  EXPECT_EQ(attributes.device, 0);  // the device addresses any host memory
  EXPECT_EQ(attributes.devicePointer, array.data());
  EXPECT_EQ(attributes.hostPointer, array.data());

  void* pinned = nullptr;
  ASSERT_EQ(cudaMallocHost(&pinned, 32), cudaSuccess);
  EXPECT_EQ(memory_type_of(pinned), cudaMemoryTypeHost);
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);

  EXPECT_EQ(cudaPointerGetAttributes(nullptr, array.data()), cudaErrorInvalidValue);
}

TEST_F(Runtime, AllocationBeyondDeviceMemoryFailsWithNull) {
  void* p = &p;
  // The largest size_t catches size arithmetic that wraps: adding 255 to round up to a multiple of
  // 256 would overflow to 254 and round down to 0, making the request look tiny.
  EXPECT_EQ(cudaMalloc(&p, std::numeric_limits<std::size_t>::max()), cudaErrorMemoryAllocation);
  EXPECT_EQ(p, nullptr);
  // A missing output pointer is a bad argument and not a lack of memory, so the code differs from
  // the one above.
  EXPECT_EQ(cudaMalloc(static_cast<void**>(nullptr), 16), cudaErrorInvalidValue);
}

// The device holds what the machine has available (less a margin), not its whole memory: an allocation of
// all that is available is refused at once, before any of it is touched.
TEST_F(Runtime, AllocationBeyondTheAvailableMemoryIsRefused) {
  std::size_t free = 0;
  std::size_t total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  EXPECT_LT(free, total);
  void* p = &p;
  // Asks for a quarter of the total on top of what was reported free, so the request stays too
  // large even if some memory is released between the two calls.
  EXPECT_EQ(cudaMalloc(&p, free + total / 4), cudaErrorMemoryAllocation);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
}

TEST_F(Runtime, DeviceOfAFixedMemorySize) {
  const std::size_t live = cpu_device::live_allocation_bytes();
  // The limit covers bytes that are already allocated, so the current live bytes are added to
  // leave exactly 1 MiB free whatever ran before.
  cpu_device::limit_device_memory(live + 1024 * 1024);
  std::size_t free = 0;
  std::size_t total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  EXPECT_EQ(total, live + 1024 * 1024);
  EXPECT_EQ(free, 1024 * 1024);
  void* half = nullptr;
  ASSERT_EQ(cudaMalloc(&half, 512 * 1024), cudaSuccess);
  ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  EXPECT_EQ(free, 512 * 1024);
  void* more = &more;
  // 512 KiB of the 1 MiB remain, so this request is one byte too large. It also shows that
  // asynchronous allocations draw on the same budget as cudaMalloc.
  EXPECT_EQ(cudaMallocAsync(&more, 512 * 1024 + 1, nullptr), cudaErrorMemoryAllocation);
  EXPECT_EQ(more, nullptr);
  EXPECT_EQ(cudaFree(half), cudaSuccess);
  EXPECT_EQ(cudaMemGetInfo(nullptr, &total), cudaErrorInvalidValue);
  cudaGetLastError();
}

TEST_F(Runtime, LastErrorIsKeptUntilReadAndClearedByReading) {
  EXPECT_EQ(cudaSetDevice(7), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaSetDevice(0), cudaSuccess);  // a success does not clear it
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);

  // Recording success must not overwrite a stored failure; otherwise a later successful call would
  // hide the error before anyone read it.
  cpu_device::record_error(cudaErrorLaunchFailure);
  cpu_device::record_error(cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
}

TEST_F(Runtime, LastErrorBelongsToTheHostThread) {
  cpu_device::record_error(cudaErrorInvalidValue);
  // Starts as a code that the thread is not expected to read, so the check below also fails if the
  // assignment never happened.
  cudaError_t seen_elsewhere = cudaErrorUnknown;
  // The join finishes the write before the value is compared. The read in the new thread must
  // neither see nor clear the error stored for this one.
  std::thread([&] { seen_elsewhere = cudaGetLastError(); }).join();
  EXPECT_EQ(seen_elsewhere, cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

TEST_F(Runtime, ErrorNamesAndTexts) {
  const struct {
    cudaError_t code;
    const char* name;
  } cases[] = {
      {cudaSuccess, "cudaSuccess"},
      {cudaErrorInvalidValue, "cudaErrorInvalidValue"},
      {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation"},
      {cudaErrorInvalidDevice, "cudaErrorInvalidDevice"},
      {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle"},
      {cudaErrorLaunchFailure, "cudaErrorLaunchFailure"},
      {cudaErrorCooperativeLaunchTooLarge, "cudaErrorCooperativeLaunchTooLarge"},
  };
  std::vector<std::string> texts;
  for (const auto& c : cases) {
    EXPECT_STREQ(cudaGetErrorName(c.code), c.name);
    texts.emplace_back(cudaGetErrorString(c.code));
    EXPECT_FALSE(texts.back().empty());
  }
  // std::unique compares neighbours only, so equal texts have to be brought together by sorting
  // first. If it returns the end, no two codes share a text.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end()) << "texts must tell the codes apart";
  EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(12345)), "unrecognized error code");
}

TEST_F(Runtime, OneDeviceWithOrdinalZero) {
  int count = 0;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
  // These are the ordinals on either side of the single valid one; 1 equals the device count and
  // catches a bound check that is off by one.
  for (int ordinal : {1, -1}) {
    EXPECT_EQ(cudaSetDevice(ordinal), cudaErrorInvalidDevice);
    cudaDeviceProp prop{};
    EXPECT_EQ(cudaGetDeviceProperties(&prop, ordinal), cudaErrorInvalidDevice);
    int value = 0;
    EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrWarpSize, ordinal), cudaErrorInvalidDevice);
  }
  // Starts at an invalid ordinal so that 0 must have been written. It also shows that the refused
  // cudaSetDevice calls above left the current device alone.
  int device = -1;
  EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
  EXPECT_EQ(device, 0);
  EXPECT_EQ(cudaGetDevice(nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  int version = 0;
  EXPECT_EQ(cudaRuntimeGetVersion(&version), cudaSuccess);
  EXPECT_EQ(version, CUDART_VERSION);
  EXPECT_EQ(cudaDriverGetVersion(&version), cudaSuccess);
  // A driver may be newer than the runtime it serves but not older, hence a lower bound and not
  // equality.
  EXPECT_GE(version, CUDART_VERSION);
}

TEST_F(Runtime, PropertiesAndAttributesAgree) {
  cudaDeviceProp prop{};
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  EXPECT_GE(prop.multiProcessorCount, 2);
  // The reported multiprocessors are the device's workers, so code that sizes its work by this
  // count follows the number of workers.
  EXPECT_EQ(prop.multiProcessorCount, cpu_device::worker_count());
  EXPECT_EQ(prop.warpSize, 32);
  EXPECT_EQ(prop.maxThreadsPerBlock, 1024);
  EXPECT_EQ(prop.cooperativeLaunch, 1);
  EXPECT_GT(prop.totalGlobalMem, 0u);
  EXPECT_GE(prop.sharedMemPerBlockOptin, prop.sharedMemPerBlock);
  EXPECT_STRNE(prop.name, "");

  // Expected values come from the property struct and not from constants, so the table checks that
  // the two queries agree on whatever this machine reports. The long long field holds the size_t
  // shared memory sizes next to the int ones.
  const struct {
    cudaDeviceAttr attribute;
    long long expected;
  } cases[] = {
      {cudaDevAttrMultiProcessorCount, prop.multiProcessorCount},
      {cudaDevAttrWarpSize, prop.warpSize},
      {cudaDevAttrMaxThreadsPerBlock, prop.maxThreadsPerBlock},
      {cudaDevAttrMaxBlockDimZ, prop.maxThreadsDim[2]},
      {cudaDevAttrMaxGridDimX, prop.maxGridSize[0]},
      {cudaDevAttrMaxSharedMemoryPerBlock, static_cast<long long>(prop.sharedMemPerBlock)},
      {cudaDevAttrMaxSharedMemoryPerBlockOptin, static_cast<long long>(prop.sharedMemPerBlockOptin)},
      {cudaDevAttrCooperativeLaunch, prop.cooperativeLaunch},
      {cudaDevAttrComputeCapabilityMajor, prop.major},
      {cudaDevAttrMaxBlocksPerMultiprocessor, prop.maxBlocksPerMultiProcessor},
      {cudaDevAttrL2CacheSize, prop.l2CacheSize},
  };
  for (const auto& c : cases) {
    int value = -1;
    EXPECT_EQ(cudaDeviceGetAttribute(&value, c.attribute, 0), cudaSuccess) << c.attribute;
    EXPECT_EQ(value, c.expected) << c.attribute;
  }
  int value = 0;
  // The ordinal is valid here, so the refusal is due to the unknown attribute; a bad ordinal gives
  // cudaErrorInvalidDevice instead.
  EXPECT_EQ(cudaDeviceGetAttribute(&value, static_cast<cudaDeviceAttr>(9999), 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaDeviceGetAttribute(nullptr, cudaDevAttrWarpSize, 0), cudaErrorInvalidValue);
}

TEST_F(Runtime, OccupancyIsOneBlockPerMultiprocessorForValidConfigurations) {
  const cudaDeviceProp& prop = cpu_device::device_properties();
  // Separates two outcomes that both leave zero blocks. A well-formed configuration that does not
  // fit, such as 1025 threads or one byte over the opt-in shared memory, is a success with 0
  // blocks. A malformed one, such as a block of 0 threads or an unknown flag, is an error. The
  // 1024-thread row with the full opt-in size is the largest that fits.
  const struct {
    int block_size;
    std::size_t dynamic_shared;
    unsigned flags;
    cudaError_t status;
    int blocks;
  } cases[] = {
      {128, 0, cudaOccupancyDefault, cudaSuccess, 1},
      {256, 0, cudaOccupancyDefault, cudaSuccess, 1},
      {1024, prop.sharedMemPerBlockOptin, cudaOccupancyDisableCachingOverride, cudaSuccess, 1},
      {1025, 0, cudaOccupancyDefault, cudaSuccess, 0},
      {32, prop.sharedMemPerBlockOptin + 1, cudaOccupancyDefault, cudaSuccess, 0},
      {0, 0, cudaOccupancyDefault, cudaErrorInvalidValue, 0},
      {128, 0, 4u, cudaErrorInvalidValue, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "block " << c.block_size << " shared " << c.dynamic_shared);
    int blocks = 0;
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, kernel_stand_in, c.block_size,
                                                                     c.dynamic_shared, c.flags),
              c.status);
    EXPECT_EQ(blocks, c.blocks);
  }
  int blocks = 0;
  EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, kernel_stand_in, 128, 0), cudaSuccess);
  EXPECT_EQ(blocks, 1);
  void (*no_kernel)(int*) = nullptr;
  EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, no_kernel, 128, 0), cudaErrorInvalidDeviceFunction);

  cudaFuncAttributes attributes{};
  EXPECT_EQ(cudaFuncGetAttributes(&attributes, kernel_stand_in), cudaSuccess);
  EXPECT_EQ(attributes.maxThreadsPerBlock, prop.maxThreadsPerBlock);
  EXPECT_EQ(cudaFuncGetAttributes(&attributes, no_kernel), cudaErrorInvalidDeviceFunction);
}

TEST_F(Runtime, StreamLifecycle) {
  for (unsigned flags : {cudaStreamDefault, cudaStreamNonBlocking}) {
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, flags), cudaSuccess);
    EXPECT_TRUE(cpu_device::is_valid_stream(stream));
    EXPECT_EQ(cudaStreamQuery(stream), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    // From here on the handle is stale. It may still be passed to the runtime, which must
    // recognise it as unknown, so a second destroy is an error and not a double free.
    EXPECT_FALSE(cpu_device::is_valid_stream(stream));
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaErrorInvalidResourceHandle);
  }
  // The null, legacy and per-thread handles name built-in streams that no create call returned:
  // they can be synchronised on but not destroyed.
  for (cudaStream_t special : {cudaStream_t{nullptr}, cudaStreamLegacy, cudaStreamPerThread}) {
    EXPECT_TRUE(cpu_device::is_valid_stream(special));
    EXPECT_EQ(cudaStreamSynchronize(special), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(special), cudaErrorInvalidResourceHandle);
  }
  cudaStream_t stream = nullptr;
  EXPECT_EQ(cudaStreamCreateWithFlags(&stream, 0x10), cudaErrorInvalidValue);
  EXPECT_EQ(cudaStreamCreate(nullptr), cudaErrorInvalidValue);
}

TEST_F(Runtime, UnknownStreamHandlesAreRefusedByEveryStreamOperation) {
  const cudaStream_t stream = bogus_stream();
  float word = 0.0f;
  float* device = nullptr;
  ASSERT_EQ(cudaMalloc(&device, sizeof(float)), cudaSuccess);
  cudaEvent_t event = nullptr;
  ASSERT_EQ(cudaEventCreate(&event), cudaSuccess);
  const std::size_t live = cpu_device::live_allocation_count();

  // Starts non-null, so the check below proves that a refused allocation still clears its output.
  void* allocated = &word;
  EXPECT_EQ(cudaMallocAsync(&allocated, 16, stream), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(allocated, nullptr);
  EXPECT_EQ(cudaFreeAsync(device, stream), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaMemcpyAsync(device, &word, sizeof word, cudaMemcpyHostToDevice, stream),
            cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaMemsetAsync(device, 0, sizeof word, stream), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamQuery(stream), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaErrorInvalidResourceHandle);
  // The event is valid in this call and the next, so the stream is the sole reason for the
  // refusal.
  EXPECT_EQ(cudaEventRecord(event, stream), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamWaitEvent(stream, event, 0), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cpu_device::live_allocation_count(), live);  // the refused free released nothing

  EXPECT_EQ(cudaEventDestroy(event), cudaSuccess);
  EXPECT_EQ(cudaFree(device), cudaSuccess);
}

TEST_F(Runtime, EventsRecordWaitAndTime) {
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  cudaEvent_t start = nullptr;
  cudaEvent_t end = nullptr;
  cudaEvent_t untimed = nullptr;
  ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&end, cudaEventBlockingSync), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&untimed, cudaEventDisableTiming), cudaSuccess);

  float ms = -1.0f;
  // Elapsed time needs both events recorded, whereas querying an event that was never recorded
  // succeeds, as the next line shows.
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, end), cudaErrorInvalidResourceHandle) << "neither is recorded yet";
  EXPECT_EQ(cudaEventQuery(start), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(start, stream), cudaSuccess);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Recorded without a stream while start went to the created one, so the interval is measured
  // across two streams.
  ASSERT_EQ(cudaEventRecord(end), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(untimed, stream), cudaSuccess);
  EXPECT_EQ(cudaEventSynchronize(end), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(end), cudaSuccess);
  EXPECT_EQ(cudaStreamWaitEvent(stream, end, 0), cudaSuccess);
  EXPECT_EQ(cudaStreamWaitEvent(cudaStreamPerThread, end), cudaSuccess);
  EXPECT_EQ(cudaStreamWaitEvent(stream, end, 0x8), cudaErrorInvalidValue);
  ASSERT_EQ(cudaEventElapsedTime(&ms, start, end), cudaSuccess);
  // The sleep lasts at least 5 ms; the bound of 4 ms leaves room for clock resolution and float
  // rounding. There is no upper bound, because a busy machine can delay the thread at will.
  EXPECT_GE(ms, 4.0f);
  // This event has been recorded, so the refusal comes from cudaEventDisableTiming and not from a
  // missing record.
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, untimed), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventElapsedTime(nullptr, start, end), cudaErrorInvalidValue);

  for (cudaEvent_t event : {start, end, untimed}) EXPECT_EQ(cudaEventDestroy(event), cudaSuccess);
  // A destroyed event and one that never existed must be refused alike. The stream is still alive
  // here, so the event handle is what fails.
  for (cudaEvent_t event : {start, bogus_event()}) {
    EXPECT_EQ(cudaEventRecord(event, stream), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventSynchronize(event), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventQuery(event), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamWaitEvent(stream, event, 0), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventDestroy(event), cudaErrorInvalidResourceHandle);
  }
  cudaEvent_t event = nullptr;
  EXPECT_EQ(cudaEventCreateWithFlags(&event, cudaEventInterprocess), cudaErrorInvalidValue);
  EXPECT_EQ(cudaEventCreateWithFlags(&event, 0x40), cudaErrorInvalidValue);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST_F(Runtime, CopiesAndMemsetsRoundTripAndStayInsideAllocations) {
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  const std::vector<int> source = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::size_t bytes = source.size() * sizeof(int);
  int* a = nullptr;
  int* b = nullptr;
  ASSERT_EQ(cudaMalloc(&a, bytes), cudaSuccess);
  ASSERT_EQ(cudaMallocAsync(&b, bytes, stream), cudaSuccess);

  ASSERT_EQ(cudaMemcpy(a, source.data(), bytes, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(b, a, bytes, cudaMemcpyDeviceToDevice, stream), cudaSuccess);
  // Memset works on bytes: 0xFF in all four bytes of an int gives -1. Elements 2 and 3 of b change
  // from 3 and 4 to -1, and their neighbours must stay as they were.
  ASSERT_EQ(cudaMemsetAsync(b + 2, 0xFF, 2 * sizeof(int), stream), cudaSuccess);
  // Runs after a was copied to b, so the zero shows up in a alone: b still starts with 1.
  ASSERT_EQ(cudaMemset(a, 0, sizeof(int)), cudaSuccess);
  std::vector<int> back(source.size());
  ASSERT_EQ(cudaMemcpyAsync(back.data(), b, bytes, cudaMemcpyDeviceToHost, stream), cudaSuccess);
  EXPECT_EQ(back, (std::vector<int>{1, 2, -1, -1, 5, 6, 7, 8}));  // complete when the call returned
  ASSERT_EQ(cudaMemcpy(back.data(), a, bytes, cudaMemcpyDefault), cudaSuccess);
  EXPECT_EQ(back, (std::vector<int>{0, 2, 3, 4, 5, 6, 7, 8}));

  // One int longer than the allocations, so in the copies below the host side is large enough and
  // the device side is what overruns.
  std::vector<int> large(source.size() + 1, 42);
  // The allocation is 32 bytes and the copy asks for 33.
  EXPECT_EQ(cudaMemcpy(a, large.data(), bytes + 1, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
  // Starting 4 bytes in, 32 bytes end at offset 36 of a 32-byte block. The base and the size are
  // each acceptable alone; their sum has to be checked.
  EXPECT_EQ(cudaMemcpy(large.data(), b + 1, bytes, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemset(a + 4, 0, bytes), cudaErrorInvalidValue);
  EXPECT_EQ(large, std::vector<int>(source.size() + 1, 42)) << "a refused copy writes nothing";
  EXPECT_EQ(cudaMemcpy(a, nullptr, 4, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpy(a, source.data(), 4, static_cast<cudaMemcpyKind>(7)), cudaErrorInvalidMemcpyDirection);
  // A size of zero is accepted before the pointers matter, so null is fine here though it was
  // refused with 4 bytes above.
  EXPECT_EQ(cudaMemcpy(nullptr, nullptr, 0, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemset(nullptr, 0, 0), cudaSuccess);

  EXPECT_EQ(cudaFree(a), cudaSuccess);
  EXPECT_EQ(cudaFreeAsync(b, stream), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// Four floats put count at offset 16 and make the struct 20 bytes; the symbol tests below rely on
// these numbers.
struct SymbolBlock {
  float values[4];
  unsigned count;
};
__constant__ SymbolBlock d_symbol_block;

TEST_F(Runtime, SymbolCopiesHonourOffsetAndSize) {
  const SymbolBlock block = {{1.0f, 2.0f, 3.0f, 4.0f}, 9u};
  ASSERT_EQ(cudaMemcpyToSymbol(d_symbol_block, &block, sizeof block), cudaSuccess);
  const unsigned count = 77u;
  // Overwrites just the 4 bytes at offset 16, changing count from 9 to 77 and leaving the values
  // as they were.
  ASSERT_EQ(cudaMemcpyToSymbolAsync(d_symbol_block, &count, sizeof count, offsetof(SymbolBlock, count),
                                    cudaMemcpyHostToDevice, cudaStreamPerThread),
            cudaSuccess);
  float second_value = 0.0f;
  // The third argument is the size and the fourth the offset: 4 bytes from offset 4 are values[1],
  // which is 2.
  ASSERT_EQ(cudaMemcpyFromSymbol(&second_value, d_symbol_block, sizeof(float), sizeof(float)), cudaSuccess);
  EXPECT_EQ(second_value, 2.0f);
  EXPECT_EQ(d_symbol_block.count, 77u);

  // Size and offset are checked together: 20 bytes at offset 1 end at 21. The next call starts
  // exactly at the end, where no byte is left.
  EXPECT_EQ(cudaMemcpyToSymbol(d_symbol_block, &block, sizeof block, 1), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpyToSymbol(d_symbol_block, &count, sizeof count, sizeof block), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpyFromSymbol(&second_value, d_symbol_block, sizeof block + 1), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpyToSymbol(d_symbol_block, &block, sizeof block, 0, cudaMemcpyDeviceToHost),
            cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(cudaMemcpyToSymbolAsync(d_symbol_block, &block, sizeof block, 0, cudaMemcpyHostToDevice, bogus_stream()),
            cudaErrorInvalidResourceHandle);
  EXPECT_EQ(d_symbol_block.values[0], 1.0f) << "refused copies write nothing";
}

TEST_F(Runtime, InjectedAllocationFailureHitsTheKthDeviceAllocation) {
  // The count runs from this call and covers synchronous and asynchronous device allocations
  // together.
  cpu_device::inject_allocation_failure(3);
  void* host = nullptr;
  ASSERT_EQ(cudaMallocHost(&host, 8), cudaSuccess) << "host allocations do not count";
  void* p[4] = {};
  EXPECT_EQ(cudaMalloc(&p[0], 8), cudaSuccess);
  // A zero-byte request counts although it allocates nothing. It is the second, so the next device
  // allocation is the third and fails.
  EXPECT_EQ(cudaMallocAsync(&p[1], 0, 0), cudaSuccess);
  const std::size_t live = cpu_device::live_allocation_count();
  // Any non-null value would do; it shows that the failing call resets its output to null.
  p[2] = host;
  EXPECT_EQ(cudaMallocAsync(&p[2], 8, 0), cudaErrorMemoryAllocation);
  EXPECT_EQ(p[2], nullptr);
  EXPECT_EQ(cpu_device::live_allocation_count(), live);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMalloc(&p[3], 8), cudaSuccess) << "only one allocation fails";
  // Entries 1 and 2 are null, from the zero-byte request and the injected failure, and freeing
  // null succeeds, so the loop needs no special case.
  for (void* pointer : p) EXPECT_EQ(cudaFree(pointer), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(host), cudaSuccess);

  // Armed to hit the very next allocation and then cleared, so the cudaMalloc below must succeed.
  cpu_device::inject_allocation_failure(1);
  cpu_device::clear_injected_failures();
  void* q = nullptr;
  EXPECT_EQ(cudaMalloc(&q, 8), cudaSuccess);
  EXPECT_EQ(cudaFree(q), cudaSuccess);
}

TEST_F(Runtime, InjectedLaunchFailureIsTakenOnce) {
  EXPECT_FALSE(cpu_device::take_injected_launch_failure());
  cpu_device::inject_launch_failure();
  // Taking the failure also disarms it, so one injection can fail one launch at most; the next
  // take returns false.
  EXPECT_TRUE(cpu_device::take_injected_launch_failure());
  EXPECT_FALSE(cpu_device::take_injected_launch_failure());
  cpu_device::inject_launch_failure();
  cpu_device::clear_injected_failures();
  EXPECT_FALSE(cpu_device::take_injected_launch_failure());
}

TEST_F(Runtime, RecorderListsCallsWithStreamsPointersAndDevices) {
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  float* p = nullptr;
  // Declared outside the recorders' scopes so that the lists can be compared after both recorders
  // are gone.
  std::vector<RuntimeCall> outer_calls;
  std::vector<RuntimeCall> inner_calls;
  {
    CallRecorder outer;
    ASSERT_EQ(cudaMallocAsync(&p, 16, stream), cudaSuccess);
    cudaSetDevice(0);
    {
      CallRecorder inner;
      // Adds an entry by hand, with no launch taking place; it must appear in the lists like the
      // calls made through the API.
      cpu_device::record_call("launch", stream);
      // Recorders also see calls from other threads. The join ensures the call is recorded before
      // the list is read, which keeps the order fixed.
      std::thread([] { cudaDeviceSynchronize(); }).join();
      inner_calls = inner.calls();
    }
    ASSERT_EQ(cudaFreeAsync(p, stream), cudaSuccess);
    outer_calls = outer.calls();
  }
  // Members left out of the initialiser keep their defaults, and the comparison covers them too: a
  // call that recorded an unexpected stream or pointer would not match.
  const RuntimeCall launch{.operation = "launch", .stream = stream};
  const RuntimeCall synchronize{.operation = "cudaDeviceSynchronize"};
  EXPECT_EQ(inner_calls, (std::vector<RuntimeCall>{launch, synchronize}));
  // The outer recorder keeps receiving calls while the inner one lives, so it lists the shared
  // entries in order between its own. cudaStreamCreate ran before it existed and is absent.
  EXPECT_EQ(outer_calls, (std::vector<RuntimeCall>{
                             {.operation = "cudaMallocAsync", .stream = stream, .pointer = p},
                             {.operation = "cudaSetDevice", .device = 0},
                             launch,
                             synchronize,
                             {.operation = "cudaFreeAsync", .stream = stream, .pointer = p},
                         }));

  CallRecorder after;
  EXPECT_TRUE(after.calls().empty()) << "calls before a recorder lived are not in it";
  cudaStreamDestroy(stream);
  EXPECT_EQ(after.operations(), (std::vector<std::string>{"cudaStreamDestroy"}));
}

}  // namespace
