// Costs of the CPU device's execution engine: an empty launch, one 32-lane
// warp collective, one 256-thread block barrier, and a kernel without
// collectives against the same loop written plainly with OpenMP; and, as the
// floor under a collective round, 32 fibers that only switch to each other.
#include <benchmark/benchmark.h>
#include <cuda_runtime.h>
#include <launch.h>
#include <omp.h>

#include <memory>
#include <vector>

#include "fiber.h"

namespace {

// Time per operation inside a kernel: `operations` per benchmark iteration.
benchmark::Counter per_operation(benchmark::State& state, double operations) {
  return benchmark::Counter(operations * static_cast<double>(state.iterations()),
                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

unsigned workers() { return static_cast<unsigned>(cpu_device::worker_count()); }

__global__ void empty_kernel() {}

void BM_EmptyLaunch(benchmark::State& state) {
  const auto blocks = static_cast<unsigned>(state.range(0));
  for (auto _ : state) korvex::launch_kernel(empty_kernel, blocks, 32, 0, 0);
}
BENCHMARK(BM_EmptyLaunch)->Arg(1)->Arg(2)->Arg(workers())->UseRealTime();

__global__ void shuffle_rounds(unsigned rounds, unsigned* out) {
  unsigned value = threadIdx.x;
  for (unsigned round = 0; round < rounds; ++round) value += __shfl_xor_sync(0xffffffffu, value, round % 32);
  out[blockIdx.x * blockDim.x + threadIdx.x] = value;
}

// One block on one worker: one warp alone, or four warps taking turns.
void BM_WarpShuffleRound(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(0));
  const unsigned rounds = 20000;
  std::vector<unsigned> out(threads);
  for (auto _ : state) korvex::launch_kernel(shuffle_rounds, 1, threads, 0, 0, rounds, out.data());
  state.counters["per_round"] = per_operation(state, double(rounds) * (threads / 32));
}
BENCHMARK(BM_WarpShuffleRound)->Arg(32)->Arg(128)->UseRealTime();

// 32 fibers pass control round the ring and back to the caller: one round is
// 33 switches and nothing else, what a 32-lane collective cannot go below.
struct SwitchRing {
  static constexpr unsigned kFibers = 32;
  std::vector<std::unique_ptr<cpu_device::detail::Fiber>> fibers;
  cpu_device::detail::FiberContext caller = cpu_device::detail::thread_stack_context();
  unsigned next = 0;

  cpu_device::detail::FiberContext& context_after(unsigned fiber) {
    return fiber + 1 == kFibers ? caller : fibers[fiber + 1]->context();
  }
  [[noreturn]] static void run(void* ring_pointer) {
    cpu_device::detail::begin_fiber();
    auto& ring = *static_cast<SwitchRing*>(ring_pointer);
    const unsigned me = ring.next++;
    for (;;) cpu_device::detail::switch_fiber(ring.fibers[me]->context(), ring.context_after(me), false);
  }
};

void BM_FiberSwitchRound(benchmark::State& state) {
  SwitchRing ring;
  for (unsigned f = 0; f < SwitchRing::kFibers; ++f) {
    ring.fibers.push_back(std::make_unique<cpu_device::detail::Fiber>(f));
    ring.fibers.back()->prepare(&SwitchRing::run, &ring);
  }
  for (auto _ : state) cpu_device::detail::switch_fiber(ring.caller, ring.fibers[0]->context(), false);
  state.counters["per_switch"] = per_operation(state, SwitchRing::kFibers + 1.0);
}
BENCHMARK(BM_FiberSwitchRound)->UseRealTime();

__global__ void barrier_rounds(unsigned rounds, unsigned* out) {
  __shared__ unsigned slots[256];
  unsigned value = threadIdx.x;
  for (unsigned round = 0; round < rounds; ++round) {
    slots[threadIdx.x] = value;
    __syncthreads();
    value += slots[(threadIdx.x + round) % 256];
    __syncthreads();
  }
  out[blockIdx.x * 256 + threadIdx.x] = value;
}

void BM_BlockBarrier256(benchmark::State& state) {
  const unsigned rounds = 500;
  std::vector<unsigned> out(256);
  for (auto _ : state) korvex::launch_kernel(barrier_rounds, 1, 256, 0, 0, rounds, out.data());
  state.counters["per_barrier"] = per_operation(state, 2.0 * rounds);
}
BENCHMARK(BM_BlockBarrier256)->UseRealTime();

// A typical element of work: a short polynomial, a division and a square root.
__host__ __device__ inline float element_work(float x) {
  float p = 0.5f;
  for (int k = 0; k < 8; ++k) p = p * x + 0.25f * static_cast<float>(k);
  return p / (1.0f + x * x) + sqrtf(x * x + 1.0f);
}

__global__ void element_kernel(const float* in, float* out, unsigned n) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = element_work(in[i]);
}

constexpr unsigned kElements = 1u << 22;

void BM_KernelWithoutCollectives(benchmark::State& state) {
  std::vector<float> in(kElements, 0.75f), out(kElements);
  for (auto _ : state) {
    korvex::launch_kernel(element_kernel, (kElements + 255) / 256, 256, 0, 0, in.data(), out.data(), kElements);
  }
  state.counters["per_element"] = per_operation(state, kElements);
}
BENCHMARK(BM_KernelWithoutCollectives)->UseRealTime();

void BM_PlainLoop(benchmark::State& state) {
  std::vector<float> in(kElements, 0.75f), out(kElements);
  const float* input = in.data();
  float* output = out.data();
  omp_set_num_threads(static_cast<int>(workers()));
  for (auto _ : state) {
#pragma omp parallel for schedule(static)
    for (unsigned i = 0; i < kElements; ++i) output[i] = element_work(input[i]);
  }
  state.counters["per_element"] = per_operation(state, kElements);
}
BENCHMARK(BM_PlainLoop)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
