// The CPU device's launches, block execution, barriers, cooperative grids,
// atomics and memory spaces.
#include <cooperative_groups.h>
#include <cpu_device/host_tasks.h>
#include <cpu_device/test_hooks.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace cg = cooperative_groups;

namespace {

// Runs small kernels on a device that executes them on the host's own processor, and compares what
// they leave in memory with values worked out beforehand. Kernels receive plain host pointers, so
// a test reads its own variables as soon as the launch returns; that relies on launches being
// complete by then. Kernels and host tasks record values or count mismatches, and the test bodies
// judge them afterwards. A launch through cpu_device::launch reports through the last error, and
// reading it also clears it, so one step's failure does not reach the next. Several failure tests
// also capture stderr for the diagnostic, then use the workers again.
cudaDeviceProp device_properties() {
  cudaDeviceProp properties{};
  cudaGetDeviceProperties(&properties, 0);
  return properties;
}

// The launch status, as the system sees it: through the last error.
template <class... Params, class... Args>
cudaError_t launch_and_check(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t shared, Args... args) {
  // The zero before the arguments selects the default stream. The last error must be read right
  // after the launch: another runtime call in between could replace the status.
  cpu_device::launch(kernel, grid, block, shared, 0, args...);
  return cudaGetLastError();
}

// What one thread saw, stored in a slot computed from those same values, so a wrong index shows up
// as a misplaced or mismatched record.
struct Builtins {
  uint3 thread, block;
  dim3 block_dim, grid_dim;
};

// Flattens both indices with x running fastest. In a 3x2x2 grid of 5x3x2 blocks, block (2,1,1) is
// 2 + 3 * (1 + 2 * 1) = 11 and thread (4,2,1) is 4 + 5 * (2 + 3 * 1) = 29, so the last record
// lands in slot 11 * 30 + 29 = 359.
__global__ void record_builtins(Builtins* out) {
  const unsigned block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  const unsigned thread = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  out[block * blockDim.x * blockDim.y * blockDim.z + thread] = {threadIdx, blockIdx, blockDim, gridDim};
}

// The extents differ between x and y, so swapped axes are noticed. The loop undoes the kernel's
// flattening: slot 359 gives b = 11 and t = 29, hence block (11 % 3, 11 / 3 % 2, 11 / 6) = (2,1,1)
// and thread (4,2,1).
TEST(CpuDeviceLaunch, EveryThreadSeesItsIndicesAndTheLaunchShape) {
  const dim3 grid(3, 2, 2);
  const dim3 block(5, 3, 2);
  std::vector<Builtins> out(12 * 30);
  ASSERT_EQ(launch_and_check(record_builtins, grid, block, 0, out.data()), cudaSuccess);
  for (unsigned i = 0; i < out.size(); ++i) {
    const unsigned b = i / 30, t = i % 30;
    const Builtins& seen = out[i];
    EXPECT_EQ(seen.block.x, b % 3);
    EXPECT_EQ(seen.block.y, b / 3 % 2);
    EXPECT_EQ(seen.block.z, b / 6);
    EXPECT_EQ(seen.thread.x, t % 5);
    EXPECT_EQ(seen.thread.y, t / 5 % 3);
    EXPECT_EQ(seen.thread.z, t / 15);
    EXPECT_EQ(seen.block_dim.x * seen.block_dim.y * seen.block_dim.z, 30u);
    // Packs the three extents into decimal digits, so 3, 2, 2 must read 322 and an exchange of x
    // with another axis would change the number.
    EXPECT_EQ(seen.grid_dim.x * 100 + seen.grid_dim.y * 10 + seen.grid_dim.z, 322u);
  }
}

struct Counter {
  unsigned value;
};

// With one copy shared by the block, additions would pile up: thread 2 running after thread 1
// would store 1000 + 1 + 2 = 1003 in place of 1002.
__global__ void bump_own_copy(Counter counter, unsigned* out) {
  counter.value += threadIdx.x;  // a thread's change must stay in its own copy
  out[threadIdx.x] = counter.value;
}

TEST(CpuDeviceLaunch, EachThreadGetsItsOwnCopyOfTheArguments) {
  std::vector<unsigned> out(64);
  ASSERT_EQ(launch_and_check(bump_own_copy, 1, 64, 0, Counter{1000}, out.data()), cudaSuccess);
  for (unsigned t = 0; t < 64; ++t) EXPECT_EQ(out[t], 1000 + t);
}

__global__ void count_threads(unsigned* counter) { atomicAdd(counter, 1u); }

// The runtime entry point takes an array with the address of each argument. The argument here is
// itself a pointer, so the array holds the address of `pointer`, not of `counter`.
TEST(CpuDeviceLaunch, LaunchThroughArgumentPointersRunsTheKernel) {
  unsigned counter = 0;
  unsigned* pointer = &counter;
  void* args[] = {&pointer};
  EXPECT_EQ(cudaLaunchKernel(count_threads, dim3(7), dim3(33), args, 0, 0), cudaSuccess);
  EXPECT_EQ(counter, 7u * 33u);
  // The kernel has a parameter, so a null argument array is an error. It is reported twice, as the
  // return value and as the last error, and the line below clears the latter.
  EXPECT_EQ(cudaLaunchKernel(count_threads, dim3(1), dim3(1), nullptr, 0, 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

TEST(CpuDeviceLaunch, InvalidConfigurationsAreRefusedWithoutRunning) {
  const cudaDeviceProp device = device_properties();
  struct Case {
    const char* name;
    dim3 grid, block;
    std::size_t shared;
    cudaStream_t stream;
    cudaError_t expected;
  };
  // A handle that no stream creation returned; the launch must refuse it.
  const auto bogus_stream = reinterpret_cast<cudaStream_t>(std::uintptr_t{0xdead0});
  // Several entries sit just past a limit, and the last two sit exactly on one, so an off-by-one
  // in either direction fails. The 1x1x65 block has far fewer than 1024 threads and is refused for
  // its z extent alone, while 32x32x2 keeps x and y moderate but multiplies to 2048 threads.
  const Case cases[] = {
      {"block of 1025 threads", 1, 1025, 0, 0, cudaErrorInvalidConfiguration},
      {"block of 32x32x2", 1, dim3(32, 32, 2), 0, 0, cudaErrorInvalidConfiguration},
      {"block z of 65", 1, dim3(1, 1, 65), 0, 0, cudaErrorInvalidConfiguration},
      {"empty block", 1, dim3(0, 1, 1), 0, 0, cudaErrorInvalidConfiguration},
      {"empty grid", dim3(1, 0, 1), 32, 0, 0, cudaErrorInvalidConfiguration},
      {"grid y of 65536", dim3(1, 65536, 1), 32, 0, 0, cudaErrorInvalidConfiguration},
      {"too much dynamic shared memory", 1, 32, device.sharedMemPerBlock + 1, 0, cudaErrorInvalidValue},
      {"unknown stream", 1, 32, 0, bogus_stream, cudaErrorInvalidResourceHandle},
      {"largest block", 1, dim3(1024, 1, 1), 0, 0, cudaSuccess},
      {"all the dynamic shared memory", 1, 32, device.sharedMemPerBlock, cudaStreamLegacy, cudaSuccess},
  };
  for (const Case& c : cases) {
    unsigned counter = 0;
    cpu_device::launch(count_threads, c.grid, c.block, c.shared, c.stream, &counter);
    EXPECT_EQ(cudaGetLastError(), c.expected) << c.name;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.name << ": reading the last error clears it";
    // A refused launch must leave the counter at zero; an accepted one adds one per thread, for
    // example 1024 for the largest block.
    const unsigned threads =
        c.expected == cudaSuccess ? c.grid.x * c.grid.y * c.grid.z * c.block.x * c.block.y * c.block.z : 0;
    EXPECT_EQ(counter, threads) << c.name;
  }
  unsigned counter = 0;
  // The cast gives the null pointer a kernel type, from which the launch template deduces its
  // parameters; a bare nullptr would not compile.
  cpu_device::launch(static_cast<void (*)(unsigned*)>(nullptr), 1, 1, 0, 0, &counter);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDeviceFunction);
}

// The injected failure is used up by one launch: the first runs nothing and the second, with the
// same shape, counts 4 * 32 = 128 threads.
TEST(CpuDeviceLaunch, InjectedFailureFailsTheNextLaunchOnly) {
  unsigned counter = 0;
  cpu_device::inject_launch_failure();
  EXPECT_EQ(launch_and_check(count_threads, 4, 32, 0, &counter), cudaErrorLaunchFailure);
  EXPECT_EQ(counter, 0u);
  EXPECT_EQ(launch_and_check(count_threads, 4, 32, 0, &counter), cudaSuccess);
  EXPECT_EQ(counter, 128u);
}

// Each block records its index once, after some work, so that pool workers
// are still inside their blocks when the launching thread runs out of blocks.
__global__ void record_block_runs(unsigned* runs, unsigned spin) {
  // Volatile keeps the compiler from removing the loop, whose result is otherwise unused.
  volatile unsigned sink = 0;
  // Blocks get uneven work: none, `spin` or twice `spin` steps, by index modulo 3, so they finish
  // at different times.
  for (unsigned i = 0; i < spin * (blockIdx.x % 3); ++i) sink = sink + i;
  if (threadIdx.x == 0) atomicAdd(&runs[blockIdx.x], 1u);
}

TEST(CpuDeviceLaunch, BackToBackLaunchesRunEveryBlockOnceBeforeReturning) {
  const auto workers = static_cast<unsigned>(cpu_device::worker_count());
  // Grid sizes below, at and above the number of workers, to cover idle workers as well as blocks
  // left over for a second turn. `workers - 1` needs at least two workers, or the grid would be
  // empty.
  const unsigned grids[] = {1, 2, workers - 1, workers, workers + 1, 3 * workers};
  for (unsigned round = 0; round < 200; ++round) {
    const unsigned blocks = grids[round % std::size(grids)];
    // A new vector for each round, so a block still running after its launch returned could not be
    // hidden by counts from an earlier round.
    std::vector<unsigned> runs(blocks, 0);
    ASSERT_EQ(launch_and_check(record_block_runs, blocks, 32, 0, runs.data(), (round % 4) * 2000), cudaSuccess);
    // The launch has returned: every block must have run, exactly once.
    for (unsigned b = 0; b < blocks; ++b) ASSERT_EQ(runs[b], 1u) << "round " << round << ", block " << b;
  }
}

// The recorder has to exist before the launch. The whole list is compared, so an extra recorded
// operation fails as much as a missing one.
TEST(CpuDeviceLaunch, LaunchesAreRecorded) {
  cpu_device::CallRecorder recorder;
  unsigned counter = 0;
  cpu_device::launch(count_threads, 1, 1, 0, 0, &counter);
  const std::vector<std::string> expected = {"launch"};
  EXPECT_EQ(recorder.operations(), expected);
}

// Other tests depend on this: one launches `workers - 1` blocks, and another needs two blocks of a
// cooperative grid running at once.
TEST(CpuDeviceLaunch, DeviceHasAtLeastTwoWorkers) { EXPECT_GE(cpu_device::worker_count(), 2); }

#if defined(__SANITIZE_ADDRESS__)
// Every lane records where its frame is. Lane 0 reaches the collective first
// and keeps the launching thread's stack; the other lanes start on fibers.
// With `abandon`, lane 1 then waits for lane 0, which has exited: the launch
// fails with lane 1's frames left on its stack.
__global__ void record_frames(std::uintptr_t* frames, bool abandon) {
  // The address of a local variable stands for the position of the lane's frame.
  int local = 0;
  frames[threadIdx.x] = reinterpret_cast<std::uintptr_t>(&local);
  __syncwarp();
  // The mask 0x3 names lanes 0 and 1. Lane 0 skips this call and returns, so lane 1 waits for a
  // partner that cannot come.
  if (abandon && threadIdx.x == 1) __syncwarp(0x3u);
}
#endif

// A host thread that launched kernels takes its fibers with it when it exits.
// Memory mapped where their stacks were (a new thread's stack and
// thread-local storage, say) must not inherit AddressSanitizer's marks of
// frames that never returned: neither a block's last thread, which leaves its
// fiber without returning, nor the threads of a failed launch.
TEST(CpuDeviceFibers, StacksOfAnExitedLaunchingThreadLeaveNoPoisonBehind) {
#if defined(__SANITIZE_ADDRESS__)
  for (const bool abandon : {false, true}) {
    SCOPED_TRACE(abandon ? "failed launch" : "completed launch");
    std::uintptr_t frames[32] = {};
    cudaError_t status = cudaSuccess;
    // The launch runs on a thread of its own, and the join ensures that this thread and its fibers
    // are gone before the stack memory is examined. The last error belongs to a host thread, so it
    // is read inside the lambda.
    std::thread([&] {
      cpu_device::launch(record_frames, 1, 32, 0, 0, frames, abandon);
      status = cudaGetLastError();
    }).join();
    EXPECT_EQ(status, abandon ? cudaErrorLaunchFailure : cudaSuccess);
    // Starts at 1 because lane 0 ran on the launching thread's own stack, not on a fiber.
    for (unsigned lane = 1; lane < 32; ++lane) {
      // Three pages of the fiber's stack, from two below the frame's page.
      const std::uintptr_t page = frames[lane] & ~std::uintptr_t{4095};
      // The call returns the first poisoned address, or null if there is none. For a frame at
      // 0x7012345 the page is 0x7012000, and the range checked runs from 0x7010000 up to
      // 0x7013000.
      EXPECT_EQ(__asan_region_is_poisoned(reinterpret_cast<void*>(page - 8192), 3 * 4096), nullptr) << "lane " << lane;
    }
  }
#else
  GTEST_SKIP() << "only AddressSanitizer marks stack frames";
#endif
}

// Dynamic and static shared memory belong to one block: blocks on different
// workers at the same time must not see each other's.
__global__ void fill_and_check_shared(unsigned words, unsigned* failures, std::uintptr_t* misaligned) {
  auto* dynamic = static_cast<unsigned*>(cpu_device::dynamic_shared_memory());
  __shared__ unsigned fixed[256];
  if (threadIdx.x == 0) *misaligned |= reinterpret_cast<std::uintptr_t>(dynamic) % 16;
  // Each word has one writer: in a block of 256 threads and 1000 words, thread 5 fills words 5,
  // 261, 517 and 773. The factor on the block index makes the same word differ between blocks, so
  // another block's data is recognised.
  for (unsigned i = threadIdx.x; i < words; i += blockDim.x) dynamic[i] = blockIdx.x * 7919 + i;
  fixed[threadIdx.x] = blockIdx.x;
  // Every thread goes on to read words written by others, so all the writes must be finished
  // first.
  __syncthreads();
  for (unsigned i = 0; i < words; ++i) {
    if (dynamic[i] != blockIdx.x * 7919 + i) atomicAdd(failures, 1u);
  }
  // Reads the neighbour's entry, with the last thread wrapping to entry 0. The array has 256
  // entries, so blocks may not be wider than that.
  if (fixed[(threadIdx.x + 1) % blockDim.x] != blockIdx.x) atomicAdd(failures, 1u);
}

TEST(CpuDeviceMemory, SharedMemoryIsPerBlockAndOfTheLaunchSize) {
  const cudaDeviceProp device = device_properties();
  // One word, where only thread 0 has something to write; 1000 words, which is not a multiple of
  // the block size; and the largest amount the device offers.
  for (const std::size_t bytes : {std::size_t{4}, std::size_t{1000 * 4}, device.sharedMemPerBlock}) {
    unsigned failures = 0;
    std::uintptr_t misaligned = 0;
    const auto words = static_cast<unsigned>(bytes / 4);
    ASSERT_EQ(launch_and_check(fill_and_check_shared, 64, 256, bytes, words, &failures, &misaligned), cudaSuccess);
    EXPECT_EQ(failures, 0u) << bytes << " bytes";
    EXPECT_EQ(misaligned, 0u);
  }
}

__constant__ float scale_factor[4];

__global__ void apply_scale(float* values) { values[threadIdx.x] *= scale_factor[threadIdx.x % 4]; }

// The upload has to come before the launch. Eight threads use the four factors twice, so thread 5
// takes factor 5 % 4 = 1 and yields 10 * 2 = 20.
TEST(CpuDeviceMemory, ConstantUploadIsSeenByTheNextKernel) {
  const float factors[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  ASSERT_EQ(cudaMemcpyToSymbol(scale_factor, factors, sizeof factors), cudaSuccess);
  std::vector<float> values(8, 10.0f);
  ASSERT_EQ(launch_and_check(apply_scale, 1, 8, 0, values.data()), cudaSuccess);
  EXPECT_EQ(values, (std::vector<float>{10, 20, 30, 40, 10, 20, 30, 40}));
}

// The operands arrive through pointers, so the multiplication happens while the kernel runs, under
// the floating-point mode set for it.
__global__ void multiply(const float* a, const float* b, float* product) { *product = *a * *b; }

TEST(CpuDeviceFloatingPoint, SubnormalsAreFlushedInKernelsOnly) {
  const float tiny = 1e-30f, small = 1e-10f;  // product 1e-40 is subnormal
  // About 1.4e-42, still far below the smallest normal float of about 1.2e-38. Multiplying by one
  // would return it unchanged if inputs were not flushed.
  const float subnormal = std::numeric_limits<float>::denorm_min() * 1000, one = 1.0f;
  float product = -1;
  ASSERT_EQ(launch_and_check(multiply, 1, 1, 0, &tiny, &small, &product), cudaSuccess);
  EXPECT_EQ(product, 0.0f) << "subnormal result";
  ASSERT_EQ(launch_and_check(multiply, 1, 1, 0, &subnormal, &one, &product), cudaSuccess);
  EXPECT_EQ(product, 0.0f) << "subnormal input";
  // Volatile forces a real multiplication at run time; a product folded at compile time would say
  // nothing about the thread's current mode.
  volatile float host_tiny = tiny, host_small = small;
  EXPECT_GT(host_tiny * host_small, 0.0f) << "the launching thread's own mode is restored";
}

// Host tasks on the workers.

struct HostTaskRuns {
  // Atomics can be neither copied nor moved, so the vector gets its full size here and cannot grow
  // later.
  explicit HostTaskRuns(unsigned workers) : per_worker(workers) {}
  std::vector<std::atomic<unsigned>> per_worker;
  std::atomic<unsigned> out_of_range{0}, flushed{0};
};

// Runs on several threads at once, so it changes the shared tallies only through atomics and
// leaves the assertions to the caller.
void record_host_task(void* context, unsigned worker) {
  auto& runs = *static_cast<HostTaskRuns*>(context);
  volatile float tiny = 1e-30f, small = 1e-10f;  // product 1e-40 is subnormal
  if (tiny * small == 0.0f) runs.flushed.fetch_add(1);
  // Some work, so that the pool's threads are still inside tasks when the calling thread runs out of them.
  volatile unsigned sink = 0;
  for (unsigned i = 0; i < 20000 * (worker % 3); ++i) sink = sink + i;
  // An index beyond the vector is counted, not used, so a wrong index becomes a failed expectation
  // instead of a write out of bounds.
  if (worker >= runs.per_worker.size()) {
    runs.out_of_range.fetch_add(1);
  } else {
    runs.per_worker[worker].fetch_add(1);
  }
}

// Each of the 20 rounds starts one task per worker, and since every task adds at most one to
// `flushed`, a total equal to `workers` means that each ran with subnormals flushed.
TEST(CpuDeviceHostTasks, EachIndexRunsOnceWithSubnormalsFlushed) {
  const auto workers = static_cast<unsigned>(cpu_device::worker_count());
  for (int round = 0; round < 20; ++round) {
    HostTaskRuns runs(workers);
    cpu_device::run_on_workers(record_host_task, &runs, workers);
    for (unsigned worker = 0; worker < workers; ++worker) {
      ASSERT_EQ(runs.per_worker[worker].load(), 1u) << "worker " << worker << ", round " << round;
    }
    ASSERT_EQ(runs.out_of_range.load(), 0u);
    ASSERT_EQ(runs.flushed.load(), workers) << "round " << round;
  }
  // Fewer tasks than workers: indices from `tasks` upwards must stay at zero. With eight workers
  // the counts tried are 1, 2 and 7; with three or fewer, the last falls back to 1.
  for (const unsigned tasks : {1u, 2u, workers > 3 ? workers - 1 : 1u}) {
    HostTaskRuns runs(workers);
    cpu_device::run_on_workers(record_host_task, &runs, tasks);
    for (unsigned index = 0; index < workers; ++index) {
      ASSERT_EQ(runs.per_worker[index].load(), index < tasks ? 1u : 0u) << "index " << index << " of " << tasks;
    }
  }
  volatile float host_tiny = 1e-30f, host_small = 1e-10f;
  EXPECT_GT(host_tiny * host_small, 0.0f) << "the calling thread's own mode is restored";
}

void count_host_task(void* context, unsigned) { static_cast<std::atomic<unsigned>*>(context)->fetch_add(1); }

__global__ void start_host_tasks(std::atomic<unsigned>* runs) { cpu_device::run_on_workers(count_host_task, runs, 2); }

// Hands its own context on, so nested tasks would be counted in the same atomic.
void start_host_tasks_in_task(void* context, unsigned) { cpu_device::run_on_workers(count_host_task, context, 2); }

// Inside a kernel there is a launch that can carry the failure, so the process goes on. The
// counter must still be zero, which is also why the later run can expect exactly `workers`.
TEST(CpuDeviceHostTasks, StartingThemInsideAKernelFailsTheLaunch) {
  std::atomic<unsigned> runs{0};
  testing::internal::CaptureStderr();
  const cudaError_t status = launch_and_check(start_host_tasks, 2, 1, 0, &runs);
  const std::string diagnostic = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, cudaErrorLaunchFailure);
  EXPECT_EQ(runs.load(), 0u);
  EXPECT_NE(diagnostic.find("host tasks were started inside a kernel"), std::string::npos) << diagnostic;
  const auto workers = static_cast<unsigned>(cpu_device::worker_count());
  cpu_device::run_on_workers(count_host_task, &runs, workers);
  EXPECT_EQ(runs.load(), workers) << "the workers are usable afterwards";
}

TEST(CpuDeviceHostTasksDeathTest, StartingThemInsideATaskEndsTheProcess) {
  // In this style the death test runs the program anew for the statement. A plain fork would copy
  // only the calling thread, and the statement needs the pool's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::atomic<unsigned> runs{0};
  // The outer tasks run on the workers and each tries to start two more. No launch is there to
  // take the error, so the process ends, with its message matched on stderr.
  EXPECT_DEATH(cpu_device::run_on_workers(start_host_tasks_in_task, &runs, 2), "host tasks were started inside");
}

// Barriers.

__global__ void rotate_through_shared(const unsigned* in, unsigned* out, unsigned live) {
  __shared__ unsigned slots[256];
  if (threadIdx.x >= live) return;  // exited threads are not waited for
  unsigned value = in[threadIdx.x];
  for (int round = 0; round < 3; ++round) {
    slots[threadIdx.x] = value;
    // All slots must be written before anyone reads its neighbour's.
    __syncthreads();
    value = slots[(threadIdx.x + 1) % live];
    // All reads must be done before the next round overwrites the slots; without this barrier a
    // fast thread could replace a value its neighbour still needs.
    __syncthreads();
  }
  out[threadIdx.x] = value;
}

// Each round moves values one place, so three rounds give thread t the input of thread (t + 3) %
// live. With 200 live threads, thread 198 ends with 1000 + 201 % 200 = 1001. With a single live
// thread it reads its own slot and keeps 1000.
TEST(CpuDeviceBarrier, SyncthreadsWaitsForTheThreadsThatHaveNotExited) {
  for (const unsigned live : {256u, 200u, 33u, 1u}) {
    std::vector<unsigned> in(256), out(256, 0);
    for (unsigned t = 0; t < 256; ++t) in[t] = 1000 + t;
    ASSERT_EQ(launch_and_check(rotate_through_shared, 2, 256, 0, in.data(), out.data(), live), cudaSuccess);
    for (unsigned t = 0; t < live; ++t) EXPECT_EQ(out[t], 1000 + (t + 3) % live) << live << " live, thread " << t;
  }
}

// Every thread takes part in every vote and gets the result for the whole block. Single threads
// decide two of them: thread 77 alone breaks the third and thread 99 alone carries the fourth, so
// losing one vote changes the result.
__global__ void barrier_votes(int* out) {
  const int t = static_cast<int>(threadIdx.x);
  out[0] = __syncthreads_count(t % 3 == 0);
  out[1] = __syncthreads_and(t >= 0);
  out[2] = __syncthreads_and(t != 77);
  out[3] = __syncthreads_or(t == 99);
  out[4] = __syncthreads_or(0);
}

TEST(CpuDeviceBarrier, CountAndOrOfPredicates) {
  int out[5] = {-1, -1, -1, -1, -1};
  ASSERT_EQ(launch_and_check(barrier_votes, 1, 100, 0, out), cudaSuccess);
  // The multiples of 3 from 0 to 99 number 34. The and-vote and or-vote promise only zero or
  // nonzero, so those are not compared with 1.
  EXPECT_EQ(out[0], 34);
  EXPECT_NE(out[1], 0);
  EXPECT_EQ(out[2], 0);
  EXPECT_NE(out[3], 0);
  EXPECT_EQ(out[4], 0);
}

// Kernels that can never finish. Each must end the launch with a launch
// failure and one line on stderr, quickly, and leave the device usable.
__global__ void barrier_in_two_branches() {
  // Both branches call a barrier, but at two different places in the source, so each half of the
  // block waits where the other never arrives.
  if (threadIdx.x % 2 == 0) {
    __syncthreads();
  } else {
    __syncthreads();
  }
}
// The mask names all 32 lanes, so the rest of the first warp waits in the shuffle for thread 1,
// which waits in the barrier for them. A second warp has no such thread and can finish its
// shuffle.
__global__ void barrier_against_shuffle() {
  if (threadIdx.x == 1) {
    __syncthreads();
  } else {
    __shfl_sync(0xffffffffu, 1, 0);
  }
}
// Only the first warp is stuck, as thread 5 is its lane 5; threads 32 to 63 still form a complete
// warp.
__global__ void shuffle_with_exited_lane() {
  if (threadIdx.x == 5) return;
  __shfl_sync(0xffffffffu, 1, 0);
}
__global__ void grid_sync_without_cooperative_launch() { cg::this_grid().sync(); }

TEST(CpuDeviceBarrier, ImpossibleWaitsFailTheLaunchQuickly) {
  struct Case {
    const char* name;
    void (*kernel)();
    unsigned blocks;
    std::string message;
  };
  const Case cases[] = {
      {"divergent __syncthreads", barrier_in_two_branches, 3, "__syncthreads at"},
      {"__syncthreads against a shuffle", barrier_against_shuffle, 1, "can never complete"},
      {"shuffle naming an exited lane", shuffle_with_exited_lane, 2, "lane 5, which has exited"},
      {"grid sync in a plain launch", grid_sync_without_cooperative_launch, 2, "outside a cooperative launch"},
  };
  // The capture has to end before the checks, as it returns the text that they search.
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    const cudaError_t status = launch_and_check(c.kernel, c.blocks, 64, 0);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::string diagnostic = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, cudaErrorLaunchFailure) << c.name;
    // The bound rules out a long timeout: the wait must be recognised as impossible, not merely
    // given up.
    EXPECT_LT(elapsed, std::chrono::milliseconds(500)) << c.name;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(diagnostic.rfind("cpu_device: kernel failed: block (", 0), 0u) << c.name << ": " << diagnostic;
    EXPECT_NE(diagnostic.find("thread ("), std::string::npos) << diagnostic;
    EXPECT_NE(diagnostic.find(c.message), std::string::npos) << c.name << ": " << diagnostic;
    // Several blocks may fail in one launch, three in the first case, yet the launch prints a
    // single line.
    EXPECT_EQ(std::count(diagnostic.begin(), diagnostic.end(), '\n'), 1) << diagnostic;
    unsigned counter = 0;
    EXPECT_EQ(launch_and_check(count_threads, 4, 64, 0, &counter), cudaSuccess) << "after " << c.name;
    EXPECT_EQ(counter, 256u);
  }
}

// Cooperative grids.

// Each phase reads what the neighbouring block wrote in the phase before;
// block 0 is slow, so without a working grid barrier its neighbour reads
// stale values.
__global__ void relay_between_blocks(unsigned* values, unsigned phases) {
  cg::grid_group grid = cg::this_grid();
  const unsigned blocks = gridDim.x;
  for (unsigned phase = 1; phase <= phases; ++phase) {
    if (blockIdx.x == 0 && threadIdx.x == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // `values` holds phases + 1 rows of one entry per block. Row 0 is the input, and phase p
    // writes row p from row p - 1.
    unsigned* next = values + phase * blocks;
    const unsigned* previous = next - blocks;
    if (threadIdx.x == 0) next[blockIdx.x] = previous[(blockIdx.x + 1) % blocks] + 1;
    // Every thread of every block must arrive here, including those that wrote nothing, or the
    // grid barrier would not complete.
    grid.sync();
  }
}

// After p phases block b holds the input of block (b + p) % blocks plus p. With four blocks and
// six phases, block 1 ends with 100 * (7 % 4) + 6 = 306.
TEST(CpuDeviceCooperative, GridSyncSeparatesThePhases) {
  const unsigned blocks = static_cast<unsigned>(cpu_device::worker_count());
  const unsigned phases = 6;
  std::vector<unsigned> values((phases + 1) * blocks, 0);
  for (unsigned b = 0; b < blocks; ++b) values[b] = 100 * b;
  unsigned* pointer = values.data();
  unsigned phase_count = phases;
  void* args[] = {&pointer, &phase_count};
  ASSERT_EQ(cudaLaunchCooperativeKernel(relay_between_blocks, dim3(blocks), dim3(64), args, 0, 0), cudaSuccess);
  for (unsigned b = 0; b < blocks; ++b) EXPECT_EQ(values[phases * blocks + b], 100 * ((b + phases) % blocks) + phases);
}

// Each thread writes the grid's size at its own rank, so a duplicate rank leaves some other slot
// at zero.
__global__ void grid_rank(unsigned long long* ranks) {
  const cg::grid_group grid = cg::this_grid();
  ranks[grid.thread_rank()] = grid.size();
}

TEST(CpuDeviceCooperative, TooLargeGridIsRefusedAndFullGridRuns) {
  const unsigned workers = static_cast<unsigned>(cpu_device::worker_count());
  // Has room for one block more than the workers, so the launch meant to be refused would stay
  // within the vector even if it ran.
  std::vector<unsigned long long> ranks(workers * 32 + 32, 0);
  unsigned long long* pointer = ranks.data();
  void* args[] = {&pointer};
  // The blocks of a cooperative grid must all be running at once to meet in a barrier, so one
  // block more than there are workers is too many.
  EXPECT_EQ(cudaLaunchCooperativeKernel(grid_rank, dim3(workers + 1), dim3(32), args, 0, 0),
            cudaErrorCooperativeLaunchTooLarge);
  EXPECT_EQ(cudaGetLastError(), cudaErrorCooperativeLaunchTooLarge);
  EXPECT_EQ(ranks[0], 0u) << "the refused kernel did not run";
  ASSERT_EQ(cudaLaunchCooperativeKernel(grid_rank, dim3(workers), dim3(32), args, 0, 0), cudaSuccess);
  for (unsigned i = 0; i < workers * 32; ++i) EXPECT_EQ(ranks[i], workers * 32) << i;
}

__global__ void one_block_leaves_before_grid_sync() {
  if (blockIdx.x == 1) return;
  cg::this_grid().sync();
}

TEST(CpuDeviceCooperative, GridSyncAfterABlockExitedFailsInsteadOfHanging) {
  testing::internal::CaptureStderr();
  // A null argument array is accepted here because the kernel has no parameters.
  EXPECT_EQ(cudaLaunchCooperativeKernel(one_block_leaves_before_grid_sync, dim3(2), dim3(32), nullptr, 0, 0),
            cudaErrorLaunchFailure);
  const std::string diagnostic = testing::internal::GetCapturedStderr();
  EXPECT_NE(diagnostic.find("another block of the grid has already exited"), std::string::npos) << diagnostic;
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
}

// Atomics under contention from every worker.

__global__ void contend(float* float_sum, unsigned long long* wide_sum, int* bits_max, unsigned* wrapping, int* lock,
                        int* guarded, unsigned rounds) {
  const unsigned id = blockIdx.x * blockDim.x + threadIdx.x;
  for (unsigned round = 0; round < rounds; ++round) {
    atomicAdd(float_sum, static_cast<float>((id + round) % 4));  // small integers: exact in float
    // The addend lies above 32 bits, so an update that handled only the low half would add
    // nothing.
    atomicAdd(wide_sum, 1ull << 33);
    // Bit patterns of non-negative floats order like integers, so an integer maximum finds the
    // largest float. The largest, 999 * 0.25 = 249.75, needs ids up to 999; two workers already
    // give 8 * 128 = 1024 ids.
    const float distance = static_cast<float>(id % 1000) * 0.25f;
    int pattern;
    std::memcpy(&pattern, &distance, sizeof pattern);
    atomicMax(bits_max, pattern);
    // Counts 0 to 99 and then returns to 0, a cycle of 100, so the final value is the number of
    // calls modulo 100.
    atomicInc(wrapping, 99u);
  }
  // A spin lock: CAS to take it, exchange to release it.
  while (atomicCAS(lock, 0, 1) != 0) {
  }
  *guarded += 1;
  // The plain increment above is protected by the lock alone, so it must be visible to other
  // threads before the lock is released.
  __threadfence();
  atomicExch(lock, 0);
}

TEST(CpuDeviceAtomics, ContendedUpdatesFromAllWorkersAreExact) {
  const unsigned blocks = 4 * static_cast<unsigned>(cpu_device::worker_count()), threads = 128, rounds = 50;
  float float_sum = 0;
  unsigned long long wide_sum = 0;
  int bits_max = 0, lock = 0, guarded = 0;
  unsigned wrapping = 0;
  ASSERT_EQ(launch_and_check(contend, blocks, threads, 0, &float_sum, &wide_sum, &bits_max, &wrapping, &lock, &guarded,
                             rounds),
            cudaSuccess);
  // Widened before multiplying, so the product is computed in 64 bits. Two workers give 8 * 128 *
  // 50 = 51200 updates; a quarter of them add each of 0, 1, 2 and 3, so the float sum is 51200 / 4
  // * 6 = 76800. Integers are exact in float up to 2^24, which the sum must not exceed.
  const unsigned long long total = std::uint64_t{blocks} * threads * rounds;
  EXPECT_EQ(float_sum, static_cast<float>(total / 4 * 6)) << "each residue 0..3 equally often";
  EXPECT_EQ(wide_sum, total << 33);
  float largest;
  std::memcpy(&largest, &bits_max, sizeof largest);
  EXPECT_EQ(largest, 999 * 0.25f);
  EXPECT_EQ(wrapping, total % 100);
  EXPECT_EQ(guarded, static_cast<int>(blocks * threads));
}

// One thread calls each operation once, so every old value is predictable. They are stored as int,
// which cuts the old 1.5f of the float exchange down to 1.
__global__ void every_atomic(int* i, unsigned* u, unsigned long long* ull, long long* ll, float* f, double* d,
                             unsigned short* us, int* old) {
  old[0] = atomicSub(&i[0], 5);
  old[1] = atomicMin(&i[1], -7);
  old[2] = static_cast<int>(atomicDec(&u[0], 10u));
  old[3] = static_cast<int>(atomicAnd(&u[1], 0x0ff0u));
  old[4] = static_cast<int>(atomicOr(&u[2], 0x000fu));
  old[5] = static_cast<int>(atomicXor(&ull[0], 0xffull));
  old[6] = static_cast<int>(atomicMax(&ll[0], -3ll));
  old[7] = static_cast<int>(atomicExch(&f[0], 2.5f));
  old[8] = static_cast<int>(atomicAdd(&d[0], 0.5));
  old[9] = atomicCAS(&us[0], 7, 9);
  // The stored 8 differs from the compare value 7, so nothing is written and 8 comes back; the
  // call above covers the match.
  old[10] = atomicCAS(&us[1], 7, 9);
  old[11] = static_cast<int>(atomicMin(&ull[1], 3ull));
}

TEST(CpuDeviceAtomics, EachOperationReturnsTheOldValueAndUpdates) {
  int i[2] = {20, 3};
  unsigned u[3] = {0, 0xffffu, 0x10u};
  unsigned long long ull[2] = {0x0f, 5};
  long long ll[1] = {-10};
  float f[1] = {1.5f};
  double d[1] = {1.0};
  unsigned short us[2] = {7, 8};
  int old[12];
  ASSERT_EQ(launch_and_check(every_atomic, 1, 1, 0, i, u, ull, ll, f, d, us, old), cudaSuccess);
  EXPECT_EQ((std::vector<int>(old, old + 12)), (std::vector<int>{20, 3, 0, 0xffff, 0x10, 0x0f, -10, 1, 1, 7, 8, 5}));
  EXPECT_EQ(i[0], 15);
  EXPECT_EQ(i[1], -7);
  EXPECT_EQ(u[0], 10u) << "atomicDec wraps 0 to the limit";
  EXPECT_EQ(u[1], 0x0ff0u);
  EXPECT_EQ(u[2], 0x1fu);
  EXPECT_EQ(ull[0], 0xf0u);
  EXPECT_EQ(ull[1], 3u);
  EXPECT_EQ(ll[0], -3);
  EXPECT_EQ(f[0], 2.5f);
  EXPECT_EQ(d[0], 1.5);
  EXPECT_EQ(us[0], 9) << "replaced: it held the compare value";
  EXPECT_EQ(us[1], 8) << "kept";
}

// Threads of one block take turns on one OS thread: a thread polling a flag
// that a later thread of its block sets must let that thread run.
__global__ void poll_for_flag(int* flag, int* seen, int use_atomics) {
  // Thread 0 can leave its loop only if the polling call itself lets other threads run. Adding
  // zero reads the flag without changing it. The block needs at least two threads, as a lone
  // thread 0 would wait for a flag that nobody sets.
  if (threadIdx.x == 0) {
    if (use_atomics) {
      while (atomicAdd(flag, 0) == 0) {
      }
    } else {
      while (__ldcv(flag) == 0) {
      }
    }
    *seen = 1;
  } else if (threadIdx.x == blockDim.x - 1) {
    atomicExch(flag, 1);
  }
}

TEST(CpuDeviceAtomics, PollingAFlagSetInTheSameBlockCompletes) {
  // The flag must start at zero for each way of polling, or thread 0 would leave its loop at once.
  for (const int use_atomics : {1, 0}) {
    int flag = 0, seen = 0;
    ASSERT_EQ(launch_and_check(poll_for_flag, 1, 256, 0, &flag, &seen, use_atomics), cudaSuccess);
    EXPECT_EQ(seen, 1) << (use_atomics ? "atomicAdd" : "__ldcv");
  }
}

}  // namespace
