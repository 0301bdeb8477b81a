// The CPU build's query order: the radix sort must give std::stable_sort's order for any keys (duplicates,
// keys alike in some digits, every slice count, sizes around the sequential threshold), and morton_order the
// order of the device build's Thrust steps, ties in input order.
#include <gtest/gtest.h>
#include <thrust/execution_policy.h>
#include <thrust/sequence.h>
#include <thrust/sort.h>
#include <thrust/transform.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "cpu_host/host_parallel.h"
#include "cpu_engine/query_order.h"
#include "kernels/common.h"

namespace {

using korvex::cpu_engine::kOrderBits;
using korvex::cpu_engine::kSequentialSortKeys;
using korvex::cpu_engine::SortScratch;

// The reference order: it sorts the indices 0..n-1 by the key each one names. The indices start
// ascending and the sort is stable, so equal keys leave their indices ascending: keys {7, 0, 7}
// give {1, 0, 2}.
std::vector<unsigned> std_stable_order(std::vector<std::uint64_t> const& keys) {
  std::vector<unsigned> order(keys.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](unsigned a, unsigned b) { return keys[a] < keys[b]; });
  return order;
}

// Takes the keys by value: the sort gets a mutable pointer to this copy, so the caller's keys stay
// intact for the next slice count.
std::vector<unsigned> radix_order(std::vector<std::uint64_t> keys, unsigned slices) {
  SortScratch scratch(keys.size());
  std::vector<unsigned> order(keys.size());
  korvex::cpu_engine::stable_sort_order(keys.data(), keys.size(), scratch, order.data(), slices);
  return order;
}

// One key distribution: the generator is called once per key, and the name identifies the table in
// a failure message.
struct KeyTable {
  const char* name;
  std::function<std::uint64_t(std::mt19937_64&)> key;
};

TEST(CpuEngineQueryOrder, RadixSortIsStdStableSort) {
  const std::uint64_t all_bits = (std::uint64_t{1} << kOrderBits) - 1;
  const KeyTable tables[] = {
      {"any 63-bit keys", [&](std::mt19937_64& rng) { return rng() & all_bits; }},
      {"five values, many duplicates",
       [](std::mt19937_64& rng) {
         // The non-zero values have bits in different nine-bit digits: 7 in the lowest, 1 << 9 in
         // the next, 1 << 40 in the fifth, and 1 << 62 in the seventh with 3 in the lowest. A
         // wrong result in one pass can therefore misplace them.
         const std::uint64_t values[] = {0, 7, std::uint64_t{1} << 40, (std::uint64_t{1} << 62) + 3, 1u << 9};
         return values[rng() % 5];
       }},
      {"all equal (every pass is skipped)", [](std::mt19937_64&) { return std::uint64_t{12345}; }},
      {"only the top digit differs",
       [&](std::mt19937_64& rng) { return (rng() << 54 & all_bits) | 0x2aaaaaaaaaaaaull; }},
      {"only the lowest digit differs", [](std::mt19937_64& rng) { return (rng() & 0x1ff) | std::uint64_t{1} << 50; }},
      {"two digits differ, the middle ones equal",
       [](std::mt19937_64& rng) { return (rng() & 3) << 27 | (rng() & 3) << 45; }},
  };
  // 70001 is not divisible by 2, 3 or 64, so those slice counts cannot split it evenly.
  const std::size_t sizes[] = {0,    1, 2, 1000, kSequentialSortKeys - 1, kSequentialSortKeys, kSequentialSortKeys + 1,
                               70001};
  // The count is passed explicitly, so small inputs are sorted in several slices too, including
  // more slices than keys (64 for 0, 1 or 2 keys).
  const unsigned slices[] = {1, 2, 3, korvex::worker_count(), 64};
  for (KeyTable const& table : tables) {
    for (std::size_t n : sizes) {
      // Seeding with the size makes a failing combination repeat with the same keys.
      std::mt19937_64 rng(n);
      std::vector<std::uint64_t> keys(n);
      for (std::uint64_t& key : keys) key = table.key(rng);
      const std::vector<unsigned> expected = std_stable_order(keys);
      for (unsigned s : slices) {
        ASSERT_EQ(radix_order(keys, s), expected) << table.name << ", " << n << " keys, " << s << " slices";
      }
    }
  }
}

// Pins the boundary itself: exactly kSequentialSortKeys keys already get the parallel split.
TEST(CpuEngineQueryOrder, SortSlicesAreOneBelowTheThresholdAndOnePerWorkerFromIt) {
  EXPECT_EQ(korvex::cpu_engine::sort_slices(kSequentialSortKeys - 1), 1u);
  EXPECT_EQ(korvex::cpu_engine::sort_slices(kSequentialSortKeys), korvex::worker_count());
}

// Scene over the cube from -1 to 1. Both corners are exact in binary16, so the rounding conversion
// does not shift the box.
SceneParams unit_scene() {
  const __half lo = __float2half_rn(-1.0f), hi = __float2half_rn(1.0f);
  AABB box = AABB::empty();
  box.bounds_min = Vec3_f16{lo, lo, lo};
  box.bounds_max = Vec3_f16{hi, hi, hi};
  return SceneParams::from_scene_box(box);
}

/// Points inside the scene box, beyond it (clamped to the same cells), repeated, coarse (many equal codes),
/// NaN and subnormal coordinates.
std::vector<Vec3> query_points(std::size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> inside(-1.0f, 1.0f), beyond(-4.0f, 4.0f);
  std::uniform_int_distribution<int> coarse(-2, 2);
  std::vector<Vec3> points;
  // Each pass appends one point and the current size picks its kind, so the kinds alternate
  // through the input instead of forming blocks.
  while (points.size() < n) {
    switch (points.size() % 6) {
      case 0:
        points.push_back({inside(rng), inside(rng), inside(rng)});
        break;
      case 1:
        points.push_back({beyond(rng), beyond(rng), beyond(rng)});
        break;
      case 2:
        // Size 2 is the first to get here, so an earlier point exists. The copies include special
        // points: at size 8 this repeats point 4, which has a NaN.
        points.push_back(points[points.size() / 2]);
        break;
      case 3:
        // Five values per axis, -1 to 1 in steps of 0.5, allow at most 125 distinct points, so
        // large inputs must contain ties.
        points.push_back({coarse(rng) * 0.5f, coarse(rng) * 0.5f, coarse(rng) * 0.5f});
        break;
      case 4:
        points.push_back({std::nanf(""), inside(rng), inside(rng)});
        break;
      default:
        points.push_back({1e-40f, -1e-41f, inside(rng)});
        break;
    }
  }
  return points;
}

// Keys are computed per point, then sorted together with the indices 0..n-1. The stable sort keeps
// points of equal code in input order, which makes the expected permutation unique.
std::vector<unsigned> thrust_order(std::vector<Vec3> const& points, SceneParams const& scene) {
  std::vector<std::uint64_t> keys(points.size());
  std::vector<unsigned> order(points.size());
  thrust::transform(thrust::seq, points.begin(), points.end(), keys.begin(), GeometryToMorton<Vec3>{scene});
  thrust::sequence(thrust::seq, order.begin(), order.end());
  thrust::stable_sort_by_key(thrust::seq, keys.begin(), keys.end(), order.begin());
  return order;
}

TEST(CpuEngineQueryOrder, MortonOrderIsTheThrustOrder) {
  const SceneParams scene = unit_scene();
  std::mt19937 rng(7);
  // One generator serves all the sizes in turn, so a size's points depend on those drawn before
  // it.
  for (std::size_t n : {std::size_t{0}, std::size_t{5}, kSequentialSortKeys + 7, std::size_t{100000}}) {
    const std::vector<Vec3> points = query_points(n, rng);
    std::vector<std::uint64_t> morton(n);
    std::vector<unsigned> order(n);
    SortScratch scratch(n);
    korvex::cpu_engine::morton_order(points.data(), n, scene, morton.data(), scratch, order.data());
    ASSERT_EQ(order, thrust_order(points, scene)) << n << " points";
  }
}

}  // namespace
