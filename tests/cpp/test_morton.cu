// Morton order of a build: bit interleaving, the scene scale, the clamping of positions into cells, the stable
// sort of the primitives and the one key per leaf cluster.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "aabb.h"
#include "backend_test_access.h"
#include "device_buffer.h"
#include "geometry.h"
#include "kernels/common.h"
#include "korvex_cuda.h"
#include "reference/device_copy.h"
#include "scene_params.h"

namespace {

using reference::DeviceCopy;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr unsigned kCellMax = 2097151;

template <class T>
std::vector<T> download(DeviceBuffer<T> const& buffer) {
  std::vector<T> host(buffer.size());
  if (!host.empty()) {
    EXPECT_EQ(cudaMemcpy(host.data(), buffer.get(), host.size() * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  }
  return host;
}

// Bit m of each cell at bit 3m (x), 3m + 1 (y), 3m + 2 (z), written as the plain loop.
std::uint64_t interleave(unsigned x, unsigned y, unsigned z) {
  std::uint64_t code = 0;
  for (unsigned m = 0; m < 21; ++m) {
    code |= std::uint64_t((x >> m) & 1) << (3 * m) | std::uint64_t((y >> m) & 1) << (3 * m + 1) |
            std::uint64_t((z >> m) & 1) << (3 * m + 2);
  }
  return code;
}

AABB box(Vec3 lo, Vec3 hi) { return {Vec3_f16::from_float(lo), Vec3_f16::from_float(hi), {0, 0, 0}, {}}; }

TEST(MortonCode, InterleavesTheLow21BitsOfEachCell) {
  EXPECT_EQ(morton3D_63bit(1, 0, 0), 1u);
  EXPECT_EQ(morton3D_63bit(0, 1, 0), 2u);
  EXPECT_EQ(morton3D_63bit(0, 0, 1), 4u);
  EXPECT_EQ(morton3D_63bit(kCellMax, kCellMax, kCellMax), 0x7FFFFFFFFFFFFFFFull);
  EXPECT_EQ(splitBy3(0xFFFFFFFFu), splitBy3(kCellMax));  // bits above 21 are dropped
  std::mt19937 random(7);
  std::uniform_int_distribution<unsigned> cell(0, kCellMax);
  for (int trial = 0; trial < 1000; ++trial) {
    const unsigned x = cell(random), y = cell(random), z = cell(random);
    ASSERT_EQ(morton3D_63bit(x, y, z), interleave(x, y, z)) << x << " " << y << " " << z;
  }
}

TEST(SceneParams, OneScaleFromTheLongestHalfPrecisionExtent) {
  struct Case {
    const char* name;
    AABB scene_box;
    float inv_extent;
  };
  AABB nan_axis = box({0, 0, 0}, {2, 1, 1});
  nan_axis.bounds_max.y = __float2half_rn(kNaN);
  const Case cases[] = {
      {"longest axis sets the scale", box({-1, 0, 0}, {1, 1, 0.5f}), 0.5f},
      {"all primitives at one point", box({3, 3, 3}, {3, 3, 3}), 0.0f},
      {"infinite corner", box({0, 0, 0}, {70000, 1, 1}), 0.0f},
      {"extent beyond binary16 range", box({-40000, 0, 0}, {40000, 1, 1}), 0.0f},
      {"NaN extent ignored", nan_axis, 0.5f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SceneParams::from_scene_box(c.scene_box).inv_extent, c.inv_extent) << c.name;
  }
}

TEST(GeometryToMorton, ClampsPositionsIntoTheCellRange) {
  const SceneParams scene = SceneParams::from_scene_box(box({0, 0, 0}, {2, 1, 1}));
  const GeometryToMorton<Vec3> code{scene};
  struct Case {
    const char* name;
    Vec3 position;
    unsigned x, y, z;
  };
  const Case cases[] = {
      {"minimum corner", {0, 0, 0}, 0, 0, 0},
      {"maximum corner (1048575.5 truncated)", {2, 1, 1}, kCellMax, 1048575, 1048575},
      {"below the box", {-1, -5, 0}, 0, 0, 0},
      {"above the box", {9, 0, 0}, kCellMax, 0, 0},
      {"NaN coordinate", {kNaN, 1, 1}, 0, 1048575, 1048575},
      {"infinite coordinate", {kInf, -kInf, 0}, kCellMax, 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(code(c.position), morton3D_63bit(c.x, c.y, c.z)) << c.name;
}

TEST(GeometryToMorton, TriangleIsCodedByItsCentroid) {
  const SceneParams scene = SceneParams::from_scene_box(box({0, 0, 0}, {3, 3, 3}));
  const Triangle triangle{{0, 0, 0}, {3, 0, 0}, {0, 3, 3}};
  EXPECT_EQ(GeometryToMorton<Triangle>{scene}(triangle), GeometryToMorton<Vec3>{scene}(triangle.centroid()));
}

// Sorts points through a backend's first stage and returns (sorted codes, sorted_indices, cluster keys).
struct MortonOrder {
  std::vector<std::uint64_t> codes;
  std::vector<unsigned> order;
  std::vector<std::uint64_t> keys;
  SceneParams scene;
};

MortonOrder sort_points(const std::vector<Vec3>& points) {
  const DeviceCopy<Vec3> device_points(points);
  KorvexBackend<PointNormal> backend(points.size(), 0);
  using Access = KorvexBackendTestAccess;
  DeviceBuffer<std::uint64_t> codes = Access::sort_into_morton_order(backend, device_points.get());
  MortonOrder result{download(codes), download(Access::sorted_indices(backend)), {}, Access::scene_params(backend)};
  result.keys = download(Access::cluster_keys(backend, std::move(codes)));
  return result;
}

TEST(MortonOrder, SortsByCodeStablyAndKeysEachClusterByItsFirstCode) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> coordinate(-3.0f, 5.0f);
  std::vector<Vec3> points(40);
  for (Vec3& p : points) p = {coordinate(random), coordinate(random), coordinate(random)};
  for (int i = 0; i < 10; ++i) points[20 + i] = points[3];  // equal codes among them

  const MortonOrder sorted = sort_points(points);
  ASSERT_EQ(sorted.order.size(), 40u);
  const GeometryToMorton<Vec3> code{sorted.scene};
  for (unsigned i = 0; i < 40; ++i) {
    EXPECT_EQ(sorted.codes[i], code(points[sorted.order[i]])) << i;
    if (i > 0) {
      ASSERT_LE(sorted.codes[i - 1], sorted.codes[i]) << i;
      if (sorted.codes[i - 1] == sorted.codes[i]) {
        EXPECT_LT(sorted.order[i - 1], sorted.order[i]) << "stable at " << i;
      }
    }
  }
  std::vector<unsigned> permutation = sorted.order;
  std::sort(permutation.begin(), permutation.end());
  for (unsigned i = 0; i < 40; ++i) ASSERT_EQ(permutation[i], i);
  EXPECT_EQ(sorted.keys, (std::vector<std::uint64_t>{sorted.codes[0], sorted.codes[32]}));
}

TEST(MortonOrder, DegenerateScenesKeepTheInputOrder) {
  struct Case {
    const char* name;
    std::vector<Vec3> points;
  };
  const Case cases[] = {
      {"all points at one position", std::vector<Vec3>(70, Vec3{1.5f, -2, 4})},
      {"a coordinate beyond binary16 range", {{0, 0, 0}, {70000, 1, 2}, {3, 1, 0}, {-1, 2, 2}, {5, 5, 5}}},
      {"an infinite coordinate", {{0, 0, 0}, {kInf, 1, 2}, {3, 1, 0}, {-1, 2, 2}}},
  };
  for (const Case& c : cases) {
    const MortonOrder sorted = sort_points(c.points);
    EXPECT_EQ(sorted.scene.inv_extent, 0.0f) << c.name;
    std::vector<unsigned> identity(c.points.size());
    std::iota(identity.begin(), identity.end(), 0u);
    EXPECT_EQ(sorted.order, identity) << c.name;
    EXPECT_EQ(sorted.codes, std::vector<std::uint64_t>(c.points.size(), 0)) << c.name;
  }
}

TEST(MortonOrder, NaNPrimitiveDoesNotSpoilTheSceneBox) {
  const MortonOrder sorted = sort_points({{0, 0, 0}, {kNaN, kNaN, kNaN}, {4, 2, 1}});
  EXPECT_EQ(sorted.scene.inv_extent, 0.25f);
  EXPECT_EQ(Vec3::from_f16(sorted.scene.scene_box.bounds_min).x, 0.0f);
  EXPECT_EQ(Vec3::from_f16(sorted.scene.scene_box.bounds_max).x, 4.0f);
}

}  // namespace
