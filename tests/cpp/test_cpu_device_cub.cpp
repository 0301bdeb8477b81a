// The CPU device's CUB subset against sequential references.
#include <gtest/gtest.h>
#include <thrust/scan.h>
#include <thrust/system/omp/execution_policy.h>

#include <cmath>
#include <cub/cub.cuh>
#include <limits>
#include <random>
#include <vector>

namespace {

using BlockScan256 = cub::BlockScan<unsigned, 256, cub::BLOCK_SCAN_RAKING>;

// Several scans in a row through one TempStorage, as a grid-stride loop does.
__global__ void exclusive_sums(const unsigned* in, unsigned* prefixes, unsigned* aggregates, unsigned rounds) {
  // One storage for the whole block, used again by every round.
  __shared__ BlockScan256::TempStorage temp_storage;
  for (unsigned round = 0; round < rounds; ++round) {
    // Each block takes `rounds` chunks of 256 in a row: block 2 in round 1 of 3 starts at (2 * 3 +
    // 1) * 256 = 1792. No two threads share an index.
    const unsigned i = (blockIdx.x * rounds + round) * 256 + threadIdx.x;
    unsigned aggregate = 0;
    BlockScan256(temp_storage).ExclusiveSum(in[i], prefixes[i], aggregate);
    aggregates[i] = aggregate;
    // All threads must be done with temp_storage before the next round's scan writes to it.
    __syncthreads();
  }
}

TEST(CpuDeviceCub, BlockScanExclusiveSumAndAggregate) {
  const unsigned blocks = 5, rounds = 3, n = blocks * rounds * 256;
  std::mt19937 random(7);
  std::vector<unsigned> in(n), prefixes(n), aggregates(n);
  for (unsigned& value : in) value = random() % 9;  // zeros included, as for leaf-only nodes
  cpu_device::launch(exclusive_sums, blocks, 256, 0, 0, in.data(), prefixes.data(), aggregates.data(), rounds);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  std::vector<unsigned> expected(n);
  for (unsigned scan = 0; scan < blocks * rounds; ++scan) {
    const auto first = in.begin() + scan * 256;
    thrust::exclusive_scan(thrust::omp::par, first, first + 256, expected.begin() + scan * 256);
    // An exclusive prefix leaves out its own element, so the total is the last prefix plus the
    // last input. Every thread of the scan must receive it.
    const unsigned total = expected[scan * 256 + 255] + in[scan * 256 + 255];
    for (unsigned t = 0; t < 256; ++t) {
      const unsigned i = scan * 256 + t;
      ASSERT_EQ(prefixes[i], expected[i]) << "scan " << scan << " thread " << t;
      ASSERT_EQ(aggregates[i], total) << "scan " << scan;
    }
  }
}

// Sizes that do not split into whole warps, a 2-D block and another operator.
template <int X, int Y>
__global__ void exclusive_max(const int* in, int* out, int* aggregate) {
  using Scan = cub::BlockScan<int, X, cub::BLOCK_SCAN_WARP_SCANS, Y>;
  __shared__ typename Scan::TempStorage temp_storage;
  // The thread's rank with x running fastest, the order in which the scan visits a 2-D block: in
  // 16x8, thread (3, 2) has rank 35.
  const unsigned t = threadIdx.x + X * threadIdx.y;
  Scan(temp_storage).ExclusiveScan(in[t], out[t], -1000, cub::Max(), *aggregate);
}

template <int X, int Y>
void check_exclusive_max() {
  const int n = X * Y;
  std::vector<int> in(n), out(n);
  std::mt19937 random(n);
  // Values run from -1500 to 499, on both sides of the initial -1000, so a scan that ignored the
  // initial value could show.
  for (int& value : in) value = static_cast<int>(random() % 2000) - 1500;
  int aggregate = 0;
  cpu_device::launch(exclusive_max<X, Y>, 1, dim3(X, Y), 0, 0, in.data(), out.data(), &aggregate);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  // Two running maxima: the prefixes start from the initial value, the aggregate from the inputs
  // alone.
  int running = -1000, all = std::numeric_limits<int>::min();
  for (int t = 0; t < n; ++t) {
    EXPECT_EQ(out[t], running) << X << "x" << Y << " thread " << t;
    running = std::max(running, in[t]);
    all = std::max(all, in[t]);
  }
  EXPECT_EQ(aggregate, all) << "the aggregate leaves out the initial value";
}

TEST(CpuDeviceCub, BlockScanOfOtherSizesAndOperators) {
  // A single thread, one warp plus one lane, three warps plus four lanes, a 2-D block, and the
  // largest block the device accepts.
  check_exclusive_max<1, 1>();
  check_exclusive_max<33, 1>();
  check_exclusive_max<100, 1>();
  check_exclusive_max<16, 8>();
  check_exclusive_max<1024, 1>();
}

template <int LOGICAL_WARP>
__global__ void warp_reductions(const float* in, float* maxima, float* sums) {
  using Reduce = cub::WarpReduce<float, LOGICAL_WARP>;
  // Each logical warp needs storage of its own, as all of them reduce at the same time: 16 of them
  // for 8 lanes, 128 for 1.
  __shared__ typename Reduce::TempStorage temp_storage[128 / LOGICAL_WARP];
  const unsigned t = threadIdx.x, group = t / LOGICAL_WARP;
  const float maximum = Reduce(temp_storage[group]).Reduce(in[t], cub::Max());
  const float sum = Reduce(temp_storage[group]).Sum(in[t]);
  // WarpReduce defines its result only for the first lane of a logical warp, so the other lanes
  // must not store theirs.
  if (t % LOGICAL_WARP == 0) {
    maxima[group] = maximum;
    sums[group] = sum;
  }
}

template <int LOGICAL_WARP>
void check_warp_reductions(const std::vector<float>& in) {
  const int groups = 128 / LOGICAL_WARP;
  std::vector<float> maxima(groups), sums(groups);
  cpu_device::launch(warp_reductions<LOGICAL_WARP>, 1, 128, 0, 0, in.data(), maxima.data(), sums.data());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (int g = 0; g < groups; ++g) {
    const float* lanes = in.data() + g * LOGICAL_WARP;
    EXPECT_EQ(maxima[g], *std::max_element(lanes, lanes + LOGICAL_WARP)) << LOGICAL_WARP << " lanes, group " << g;
    // CUB's shuffle order: partners at offsets 1, 2, 4, ... combined as (own, partner).
    std::vector<float> tree(lanes, lanes + LOGICAL_WARP);
    // Float addition depends on its order, so the exact comparison below needs the same tree: for
    // 8 lanes ((0+1)+(2+3)) + ((4+5)+(6+7)).
    for (int offset = 1; offset < LOGICAL_WARP; offset *= 2) {
      for (int lane = 0; lane + offset < LOGICAL_WARP; lane += 2 * offset)
        tree[lane] = tree[lane] + tree[lane + offset];
    }
    EXPECT_EQ(sums[g], tree[0]) << LOGICAL_WARP << " lanes, group " << g;
  }
}

TEST(CpuDeviceCub, WarpReduceMaximumAndSum) {
  std::mt19937 random(3);
  std::uniform_real_distribution<float> value(-1e3f, 1e3f);
  std::vector<float> in(128);
  for (float& v : in) v = value(random);
  // Index 77 is lane 13 of warp 2, or lane 5 of group 9 with 8 lanes, and 5e3 lies above the
  // random range.
  in[77] = 5e3f;  // the maximum sits in the middle of a warp
  check_warp_reductions<32>(in);
  check_warp_reductions<8>(in);
  check_warp_reductions<1>(in);
}

TEST(CpuDeviceCub, FunctorsKeepTheFirstOperandOnTies) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(cub::Max()(1, 2), 2);
  EXPECT_EQ(cub::Min()(1, 2), 1);
  EXPECT_EQ(cub::Sum()(1u, 2u), 3u);
  // Every comparison with NaN is false, so the functor returns its first operand: NaN here, 1 in
  // the two swapped calls below.
  EXPECT_TRUE(std::isnan(cub::Max()(nan, 1.0f)));
  EXPECT_EQ(cub::Max()(1.0f, nan), 1.0f);
  EXPECT_EQ(cub::Min()(1.0f, nan), 1.0f);
}

}  // namespace
