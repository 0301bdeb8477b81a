// Warp collectives of the CPU device against CUDA's documented results.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs small kernels on the CPU device, one or two warps at a time, and compares what each lane
// wrote with a result worked out on the host. The kernels store into plain host arrays indexed by
// thread, and the tests read the launch status from cudaGetLastError right afterwards. Shuffles,
// votes and matches are checked against simple models of the lane rules. The __syncwarp and fault
// tests also use cpu_device::set_debug_mode, a global setting that is made before a launch and put
// back to its default straight after it, so that no later test inherits it.
enum class Shuffle { index, up, down, butterfly };

const char* name(Shuffle kind) {
  switch (kind) {
    case Shuffle::index:
      return "__shfl_sync";
    case Shuffle::up:
      return "__shfl_up_sync";
    case Shuffle::down:
      return "__shfl_down_sync";
    case Shuffle::butterfly:
      return "__shfl_xor_sync";
  }
  return "";
}

// CUDA's rules, read off the programming guide: the warp splits into groups
// of `width` lanes; a lane may read within its group (index: modulo width),
// up/down keep their own value past the group's ends, xor may also read from
// earlier groups but keeps its own value for later ones.
int reference_source(Shuffle kind, int lane, int argument, int width) {
  const int group = lane / width;
  switch (kind) {
    case Shuffle::index:
      // C++ % keeps the sign of its left operand, hence the second modulo: argument -1 with width
      // 8 gives (-1 + 8) % 8 = 7, the group's last lane, and 37 with width 32 gives 5.
      return group * width + ((argument % width) + width) % width;
    case Shuffle::up:
      // Lane 17 with width 16 is place 1 of its group, so argument 1 reads lane 16 but argument 3
      // would leave the group and lane 17 keeps its own value.
      return lane % width - argument >= 0 ? lane - argument : lane;
    case Shuffle::down:
      return lane % width + argument < width ? lane + argument : lane;
    case Shuffle::butterfly: {
      const int source = lane ^ argument;
      // With width 8 and argument 16, lane 21 reads lane 5 from an earlier group, while lane 5
      // would read lane 21 from a later one and keeps its own. Argument 32 always lands past lane
      // 31, so no lane moves.
      return source / width <= group ? source : lane;
    }
  }
  return -1;
}

// A value per lane whose every byte depends on the lane, so a narrowed or
// misplaced copy shows.
template <class T>
T lane_value(int lane) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(lane) * T(1.5) + T(0.125) + (sizeof(T) == 8 ? T(1e17) : T(0));
  } else {
    // The factor repeats lane + 1 in every byte, at most 0x20, so no byte carries into the next:
    // lane 4 as int is 0x05050505. Eight-byte types get bit 60 as well, which makes the top byte
    // differ from the low ones.
    return static_cast<T>(0x0101010101010101ull * static_cast<unsigned>(lane + 1) + (sizeof(T) == 8 ? 1ull << 60 : 0));
  }
}

template <class T>
__global__ void shuffle_kernel(Shuffle kind, int argument, int width, T* out) {
  const int lane = static_cast<int>(threadIdx.x);
  const T mine = lane_value<T>(lane);
  // kind is the same for all lanes, so the whole warp meets at one collective call.
  switch (kind) {
    case Shuffle::index:
      out[lane] = __shfl_sync(0xffffffffu, mine, argument, width);
      break;
    case Shuffle::up:
      out[lane] = __shfl_up_sync(0xffffffffu, mine, static_cast<unsigned>(argument), width);
      break;
    case Shuffle::down:
      out[lane] = __shfl_down_sync(0xffffffffu, mine, static_cast<unsigned>(argument), width);
      break;
    case Shuffle::butterfly:
      out[lane] = __shfl_xor_sync(0xffffffffu, mine, argument, width);
      break;
  }
}

template <class T>
void check_every_shuffle() {
  struct Arguments {
    Shuffle kind;
    std::vector<int> values;
  };
  // Each list goes past the ends of the groups. For index, 37 and -1 must wrap; for up, down and
  // xor, 32 is out of reach at every width, so each lane must get its own value back.
  const Arguments arguments[] = {
      {Shuffle::index, {0, 3, 15, 31, 37, -1}},
      {Shuffle::up, {0, 1, 3, 16, 31, 32}},
      {Shuffle::down, {0, 1, 5, 16, 31, 32}},
      {Shuffle::butterfly, {1, 3, 16, 31, 32}},
  };
  for (const Arguments& a : arguments) {
    for (const int argument : a.values) {
      for (const int width : {32, 16, 8, 4, 2, 1}) {
        std::vector<T> out(32);
        // One block of 32 threads is exactly one warp. The two zeros are the dynamic shared memory
        // size and the default stream.
        cpu_device::launch(shuffle_kernel<T>, 1, 32, 0, 0, a.kind, argument, width, out.data());
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        for (int lane = 0; lane < 32; ++lane) {
          const T expected = lane_value<T>(reference_source(a.kind, lane, argument, width));
          // Bytes are compared rather than values, so a float or double must arrive bit for bit.
          EXPECT_EQ(std::memcmp(&out[lane], &expected, sizeof(T)), 0)
              << name(a.kind) << " argument " << argument << " width " << width << " lane " << lane;
        }
      }
    }
  }
}

TEST(CpuDeviceShuffle, IndexUpDownXorWithEveryWidth) {
  check_every_shuffle<int>();
  check_every_shuffle<unsigned>();
  check_every_shuffle<long long>();
  check_every_shuffle<unsigned long long>();
  check_every_shuffle<float>();
  check_every_shuffle<double>();
}

// Lanes 0-15 and 16-31 use disjoint masks at the same time; only lanes of the
// mask take part.
__global__ void votes_in_two_halves(unsigned* ballots, int* any, int* all, unsigned* shuffled) {
  const unsigned lane = threadIdx.x;
  // Every lane is in the mask it passes, and the two masks share no lane, so neither half may wait
  // for or see the other.
  const unsigned half = lane < 16 ? 0x0000ffffu : 0xffff0000u;
  ballots[lane] = __ballot_sync(half, lane % 3 == 0);
  any[lane] = __any_sync(half, lane == 20);
  all[lane] = __all_sync(half, lane < 16 || lane != 31);
  // Width 16 makes index 5 relative to the half: lanes 0-15 read lane 5 and get 50, lanes 16-31
  // read lane 21 and get 210. Both sources lie inside the caller's mask.
  shuffled[lane] = __shfl_sync(half, lane * 10, 5, 16);
}

TEST(CpuDeviceVotes, PartialMasksSeeOnlyTheirLanes) {
  unsigned ballots[32], shuffled[32];
  int any[32], all[32];
  cpu_device::launch(votes_in_two_halves, 1, 32, 0, 0, ballots, any, all, shuffled);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (unsigned lane = 0; lane < 32; ++lane) {
    unsigned expected_ballot = 0;
    // Ballot bits stand at the lane's number in the warp, not in the mask, so the upper half
    // expects its bits from 16 up.
    for (unsigned other = lane / 16 * 16; other < lane / 16 * 16 + 16; ++other)
      expected_ballot |= (other % 3 == 0) << other;
    EXPECT_EQ(ballots[lane], expected_ballot) << lane;
    EXPECT_EQ(any[lane] != 0, lane >= 16) << lane;
    EXPECT_EQ(all[lane] != 0, lane < 16) << lane;
    EXPECT_EQ(shuffled[lane], (lane / 16 * 16 + 5) * 10) << lane;
  }
}

// Lanes above `live` return at once; the others vote with the lanes left.
__global__ void vote_after_early_exit(unsigned live, unsigned* active, unsigned* ballots) {
  const unsigned lane = threadIdx.x % 32;
  if (lane >= live) return;
  // The mask is taken after the early return, so the ballot below names only lanes that will reach
  // it.
  const unsigned mask = __activemask();
  active[threadIdx.x] = mask;
  ballots[threadIdx.x] = __ballot_sync(mask, lane % 2);
}

TEST(CpuDeviceVotes, ActiveMaskAfterEarlyExitNamesTheRemainingLanes) {
  for (const unsigned live : {32u, 20u, 1u}) {
    std::vector<unsigned> active(64, 0), ballots(64, 0);
    cpu_device::launch(vote_after_early_exit, 1, 64, 0, 0, live, active.data(), ballots.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess) << live;
    // Shifting a 32-bit value by 32 is undefined, so the full warp is a case of its own. For 20
    // live lanes the result is 0x000fffff.
    const unsigned lanes = live == 32 ? 0xffffffffu : (1u << live) - 1;
    for (unsigned t = 0; t < 64; ++t) {
      // Exited threads wrote nothing. The test is on t % 32 because both warps of the block lose
      // the same lanes.
      if (t % 32 >= live) continue;
      EXPECT_EQ(active[t], lanes) << live << " live, thread " << t;
      EXPECT_EQ(ballots[t], lanes & 0xaaaaaaaau) << live << " live, thread " << t;
    }
  }
}

__global__ void match_values(const int* values, unsigned* any, unsigned* all, int* all_predicate) {
  const unsigned lane = threadIdx.x;
  any[lane] = __match_any_sync(0xffffffffu, values[lane]);
  // The warp is cut into eight groups of four lanes, each with its own mask: lane 9 passes
  // 0x0000000f << 8 = 0x00000f00.
  all[lane] = __match_all_sync(0x0000000fu << (lane / 4 * 4), values[lane], &all_predicate[lane]);
}

TEST(CpuDeviceVotes, MatchGroupsEqualValues) {
  int values[32];
  // Lanes 0-7 fill two groups of four with equal values. From lane 8 on, four neighbours never
  // agree, and no value there equals 7, so match_any cannot mix the two ranges.
  for (int lane = 0; lane < 32; ++lane) values[lane] = lane < 8 ? 7 : lane % 3;
  unsigned any[32], all[32];
  int predicate[32];
  cpu_device::launch(match_values, 1, 32, 0, 0, values, any, all, predicate);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (int lane = 0; lane < 32; ++lane) {
    unsigned same = 0;
    for (int other = 0; other < 32; ++other) same |= (values[other] == values[lane]) << other;
    EXPECT_EQ(any[lane], same) << lane;
    const bool uniform = lane < 8;
    EXPECT_EQ(all[lane], uniform ? 0xfu << (lane / 4 * 4) : 0u) << lane;
    EXPECT_EQ(predicate[lane], uniform) << lane;
  }
}

// Each lane reads what its neighbour wrote before __syncwarp.
__global__ void exchange_through_shared(unsigned* out) {
  __shared__ unsigned slots[64];
  const unsigned lane = threadIdx.x % 32, base = threadIdx.x / 32 * 32;
  for (unsigned round = 0; round < 4; ++round) {
    slots[threadIdx.x] = threadIdx.x * 100 + round;
    __syncwarp();
    out[threadIdx.x * 4 + round] = slots[base + (lane + 1) % 32];
    // Without this second wait a neighbour could store its value for the next round before this
    // lane has read the current one.
    __syncwarp();
  }
}

TEST(CpuDeviceSyncwarp, OrdersSharedMemoryInEveryScheduleOrder) {
  for (const std::uint64_t seed : {0ull, 1ull, 2ull, 3ull}) {
    // The first field turns on the mask checks and the second seeds the order in which threads
    // run; seed 0 is plain thread order.
    cpu_device::set_debug_mode({true, seed});
    std::vector<unsigned> out(64 * 4);
    cpu_device::launch(exchange_through_shared, 1, 64, 0, 0, out.data());
    // Reset before the assertion, which returns from the test when it fails and would leave debug
    // mode on.
    cpu_device::set_debug_mode({});
    ASSERT_EQ(cudaGetLastError(), cudaSuccess) << "seed " << seed;
    for (unsigned t = 0; t < 64; ++t) {
      for (unsigned round = 0; round < 4; ++round) {
        // The neighbour wraps within the warp: thread 31 reads slot 0 and thread 63 reads slot 32.
        EXPECT_EQ(out[t * 4 + round], (t / 32 * 32 + (t + 1) % 32) * 100 + round) << "seed " << seed;
      }
    }
  }
}

// The same exchange without __syncwarp is a race. Reading the lane below
// happens to work when lanes run in order; the shuffled schedule shows it.
__global__ void exchange_without_syncwarp(unsigned salt, unsigned* out) {
  __shared__ unsigned slots[32];
  slots[threadIdx.x] = salt + threadIdx.x;
  out[threadIdx.x] = slots[threadIdx.x == 0 ? 0 : threadIdx.x - 1];
}

// Counts the lanes that read something other than what the lane below wrote in this same launch.
// Lane 0 reads its own slot and so can never be stale.
unsigned stale_reads(std::uint64_t seed) {
  cpu_device::set_debug_mode({true, seed});
  std::vector<unsigned> out(32);
  const auto salt = static_cast<unsigned>(1000 * (seed + 1));  // unlike what earlier launches left in shared memory
  cpu_device::launch(exchange_without_syncwarp, 1, 32, 0, 0, salt, out.data());
  cpu_device::set_debug_mode({});
  unsigned stale = 0;
  for (unsigned t = 0; t < 32; ++t) stale += out[t] != salt + (t == 0 ? 0 : t - 1);
  return stale;
}

TEST(CpuDeviceSyncwarp, ShuffledScheduleExposesAMissingSyncwarp) {
  EXPECT_EQ(stale_reads(0), 0u) << "in thread order the race goes unnoticed";
  unsigned stale = 0;
  // The counts are summed because one shuffled order need not show the race; one stale read over
  // the four seeds is enough.
  for (std::uint64_t seed = 1; seed <= 4; ++seed) stale += stale_reads(seed);
  EXPECT_GT(stale, 0u);
}

// Faults of warp collectives: each ends the launch with one diagnostic line.
__global__ void shuffle_outside_own_mask() { __shfl_sync(0x0000ffffu, 1, 0); }
__global__ void shuffle_reading_outside_mask() {
  // The branch keeps every caller inside its mask, so the only fault is lane 15 reading lane 16.
  if (threadIdx.x < 16) __shfl_down_sync(0x0000ffffu, 1, 1);
}
__global__ void shuffle_with_bad_width() { __shfl_xor_sync(0xffffffffu, 1, 1, 12); }
// Lane 3 belongs to both masks, so the fault is the disagreement and not a caller outside its
// mask.
__global__ void lanes_with_different_masks() { __syncwarp(threadIdx.x == 3 ? 0x0000000fu : 0xffffffffu); }
__global__ void lanes_in_different_collectives() {
  if (threadIdx.x == 7) {
    __ballot_sync(0xffffffffu, 1);
  } else {
    __syncwarp();
  }
}

TEST(CpuDeviceWarpFaults, EndTheLaunchWithADiagnostic) {
  struct Case {
    const char* name;
    void (*kernel)();
    bool check_masks;
    std::string message;
  };
  const Case cases[] = {
      {"caller not in its mask", shuffle_outside_own_mask, false, "does not include the calling lane"},
      {"source lane outside the mask", shuffle_reading_outside_mask, false, "reads lane 16, which is not in the mask"},
      {"width not a power of two", shuffle_with_bad_width, false, "has width 12"},
      {"lanes pass different masks", lanes_with_different_masks, true, "with mask 0x0000000f"},
      {"lanes call different collectives", lanes_in_different_collectives, true, "__ballot_sync"},
  };
  for (const Case& c : cases) {
    // The last two cases need the mask checks, as the lanes disagree with each other; in the first
    // three a single call is wrong by itself.
    cpu_device::set_debug_mode({c.check_masks, 0});
    testing::internal::CaptureStderr();
    cpu_device::launch(c.kernel, 1, 32, 0, 0);
    const cudaError_t status = cudaGetLastError();
    const std::string diagnostic = testing::internal::GetCapturedStderr();
    cpu_device::set_debug_mode({});
    EXPECT_EQ(status, cudaErrorLaunchFailure) << c.name;
    // The search text stops before the thread's index because which lane reports the fault depends
    // on the case.
    EXPECT_NE(diagnostic.find("cpu_device: kernel failed: block (0,0,0), thread ("), std::string::npos) << diagnostic;
    EXPECT_NE(diagnostic.find(c.message), std::string::npos) << c.name << ": " << diagnostic;
  }
}

}  // namespace
