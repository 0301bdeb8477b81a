// The binary radix tree over the leaf clusters: exact small trees (distinct and equal keys), the structure on
// random keys, and the leaf stage with its bottom-up boxes and weighted centres.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "aabb.h"
#include "binary_node.h"
#include "bvh8.h"
#include "geometry.h"
#include "kernels/build_binary_tree.h"
#include "reference/device_copy.h"
#include "reference/meshes.h"
#include "tailor_coefficients.h"
#include "tree_checks.h"

namespace {

using reference::DeviceCopy;

constexpr unsigned kNone = NO_INDEX;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Topology {
  std::vector<BinaryNode> nodes;
  std::vector<unsigned> parents;
};

Topology build_topology(const std::vector<std::uint64_t>& keys) {
  const unsigned clusters = static_cast<unsigned>(keys.size());
  const DeviceCopy<std::uint64_t> device_keys(keys);
  const DeviceCopy<BinaryNode> nodes(clusters - 1, 0xAB);
  const DeviceCopy<unsigned> parents(2 * clusters - 1, 0xAB);
  const cudaStream_t stream = nullptr;
  build_binary_topology(device_keys.get(), nodes.get(), parents.get(), clusters, stream);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  return {nodes.download(), parents.download()};
}

std::vector<std::pair<unsigned, unsigned>> children(const Topology& topology) {
  std::vector<std::pair<unsigned, unsigned>> result;
  for (const BinaryNode& node : topology.nodes) result.emplace_back(node.left, node.right);
  return result;
}

TEST(BinaryTopology, SmallTreesExactly) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> keys;
    std::vector<std::pair<unsigned, unsigned>> nodes;
    std::vector<unsigned> parents;
  };
  const std::vector<std::uint64_t> eight_equal(8, 42);
  const Case cases[] = {
      {"C = 1", {5}, {}, {kNone}},
      {"C = 2", {9, 3000}, {{1, 2}}, {kNone, 0, 0}},
      {"C = 4, distinct keys", {0, 1, 2, 3}, {{1, 2}, {3, 4}, {5, 6}}, {kNone, 0, 0, 1, 1, 2, 2}},
      {"C = 4, equal keys", {7, 7, 7, 7}, {{1, 2}, {3, 4}, {5, 6}}, {kNone, 0, 0, 1, 1, 2, 2}},
      {"C = 5", {1, 2, 4, 5, 19}, {{3, 8}, {4, 5}, {6, 7}, {1, 2}}, {kNone, 3, 3, 0, 1, 1, 2, 2, 0}},
      {"C = 8, equal keys",
       eight_equal,
       {{3, 4}, {7, 8}, {9, 10}, {1, 2}, {5, 6}, {11, 12}, {13, 14}},
       {kNone, 3, 3, 0, 0, 4, 4, 1, 1, 2, 2, 5, 5, 6, 6}},
  };
  for (const Case& c : cases) {
    const Topology topology = build_topology(c.keys);
    EXPECT_EQ(children(topology), c.nodes) << c.name;
    EXPECT_EQ(topology.parents, c.parents) << c.name;
  }
}

// Clusters below `index`, left to right.
void collect_leaves(const Topology& topology, unsigned index, unsigned clusters, std::vector<unsigned>& leaves) {
  if (BinaryNode::is_leaf(index, clusters)) {
    leaves.push_back(index - (clusters - 1));
    return;
  }
  collect_leaves(topology, topology.nodes[index].left, clusters, leaves);
  collect_leaves(topology, topology.nodes[index].right, clusters, leaves);
}

TEST(BinaryTopology, EveryIndexIsOneChildAndLeavesAreInOrder) {
  std::mt19937_64 random(3);
  for (unsigned clusters : {2u, 3u, 31u, 32u, 33u, 257u, 1000u, 4099u}) {
    for (std::uint64_t key_range : {std::uint64_t(4), std::uint64_t(1) << 62}) {  // many and few equal keys
      std::uniform_int_distribution<std::uint64_t> key(0, key_range);
      std::vector<std::uint64_t> keys(clusters);
      for (auto& k : keys) k = key(random);
      std::sort(keys.begin(), keys.end());
      const Topology topology = build_topology(keys);
      const std::string label = "C = " + std::to_string(clusters) + ", keys below " + std::to_string(key_range);

      std::vector<unsigned> child_of(2 * clusters - 1, 0);
      for (unsigned i = 0; i + 1 < clusters; ++i) {
        for (unsigned child : {topology.nodes[i].left, topology.nodes[i].right}) {
          ASSERT_LT(child, 2 * clusters - 1) << label;
          ++child_of[child];
          EXPECT_EQ(topology.parents[child], i) << label << ", child " << child;
        }
      }
      EXPECT_EQ(child_of[0], 0u) << label;
      EXPECT_EQ(topology.parents[0], kNone) << label;
      EXPECT_EQ(std::count(child_of.begin() + 1, child_of.end(), 1u), 2 * clusters - 2) << label;
      std::vector<unsigned> leaves;
      collect_leaves(topology, 0, clusters, leaves);
      std::vector<unsigned> in_order(clusters);
      for (unsigned j = 0; j < clusters; ++j) in_order[j] = j;
      EXPECT_EQ(leaves, in_order) << label;
    }
  }
}

// ---- leaf stage ----

// The leaf stage over sorted primitives (N x components floats, already in tree order) and the topology of
// C = 2 clusters: the three binary boxes, the leaf expansions and the root's total weight.
struct LeafStage {
  std::vector<AABB> aabbs;
  std::vector<TailorCoefficientsF16> coefficients;
  float root_weight;
};

template <class T>
LeafStage run_leaf_stage(const std::vector<float>& rows) {
  constexpr std::size_t components = sizeof(T) / sizeof(float);
  const unsigned n = static_cast<unsigned>(rows.size() / components);
  const unsigned clusters = (n + 31) / 32;
  std::vector<std::uint64_t> keys(clusters);
  for (unsigned j = 0; j < clusters; ++j) keys[j] = j;
  const DeviceCopy<std::uint64_t> device_keys(keys);
  const DeviceCopy<float> geometry(reference::to_soa(rows, components));
  const DeviceCopy<BinaryNode> nodes(clusters - 1, 0);
  const DeviceCopy<unsigned> parents(2 * clusters - 1, 0);
  const DeviceCopy<AABB> aabbs(2 * clusters - 1, 0xAB);
  const DeviceCopy<TailorCoefficientsF16> coefficients(clusters, 0xAB);
  const DeviceCopy<float> weights(std::vector<float>(clusters - 1, 0.0f));
  const cudaStream_t stream = nullptr;
  build_binary_topology(device_keys.get(), nodes.get(), parents.get(), clusters, stream);
  populate_binary_tree_aabb_and_leaf_coefficients<T>(geometry.get(), coefficients.get(), clusters, nodes.get(),
                                                     aabbs.get(), parents.get(), weights.get(), n, stream);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<float> root_weight = weights.download();
  return {aabbs.download(), coefficients.download(), root_weight.empty() ? 0.0f : root_weight[0]};
}

void expect_vec_near(Vec3 actual, Vec3 expected, float tolerance, const std::string& label) {
  EXPECT_NEAR(actual.x, expected.x, tolerance) << label;
  EXPECT_NEAR(actual.y, expected.y, tolerance) << label;
  EXPECT_NEAR(actual.z, expected.z, tolerance) << label;
}

void expect_same_corners(const AABB& actual, Vec3 lo, Vec3 hi, const std::string& label) {
  const AABB expected{Vec3_f16::from_float(lo), Vec3_f16::from_float(hi), {}, {}};
  EXPECT_EQ(std::memcmp(&actual, &expected, 12), 0) << label;
}

std::vector<float> random_points(unsigned count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> coordinate(-2.0f, 2.0f), length(0.01f, 3.0f);
  std::vector<float> rows;
  for (unsigned i = 0; i < count; ++i) {
    for (int k = 0; k < 3; ++k) rows.push_back(coordinate(random));
    for (int k = 0; k < 3; ++k) rows.push_back(coordinate(random) * length(random));
  }
  return rows;
}

TEST(LeafStage, PointClustersAreMeanCentredAndTheLastClusterMayHoldOnePoint) {
  const std::vector<float> rows = random_points(33, 5);
  const LeafStage stage = run_leaf_stage<PointNormal>(rows);
  ASSERT_EQ(stage.aabbs.size(), 3u);

  // Cluster 0: the plain mean of its positions, whatever the normals' lengths.
  double mean[3] = {0, 0, 0};
  Vec3 lo{1e9f, 1e9f, 1e9f}, hi{-1e9f, -1e9f, -1e9f};
  for (int i = 0; i < 32; ++i) {
    const float* p = &rows[6 * i];
    for (int k = 0; k < 3; ++k) mean[k] += p[k] / 32.0;
    lo = {std::min(lo.x, p[0]), std::min(lo.y, p[1]), std::min(lo.z, p[2])};
    hi = {std::max(hi.x, p[0]), std::max(hi.y, p[1]), std::max(hi.z, p[2])};
  }
  expect_vec_near(stage.aabbs[1].center_of_mass, {float(mean[0]), float(mean[1]), float(mean[2])}, 1e-6f, "centre 0");
  expect_same_corners(stage.aabbs[1], lo, hi, "box 0");

  // Cluster 1 holds point 32 alone: its own box and centre, radius 0, zero_order = n, the rest zero.
  const Vec3 last{rows[192], rows[193], rows[194]};
  const AABB& single = stage.aabbs[2];
  expect_same_corners(single, last, last, "box 1");
  EXPECT_EQ(std::memcmp(&single.center_of_mass, &last, sizeof(Vec3)), 0);
  EXPECT_EQ(__half2float(single.radius), 0.0f);
  const TailorCoefficients terms = TailorCoefficients::from_f16(stage.coefficients[1]);
  EXPECT_EQ(terms.zero_order.x, __half2float(__float2half_rn(rows[195])));
  EXPECT_EQ(terms.zero_order.z, __half2float(__float2half_rn(rows[197])));
  for (float value : terms.first_order.m) EXPECT_EQ(value, 0.0f);
  for (float value : terms.second_order.m) EXPECT_EQ(value, 0.0f);

  // The root: both corners merged, centre blended by the point counts 32 and 1.
  EXPECT_EQ(stage.root_weight, 33.0f);
  expect_same_corners(stage.aabbs[0], {std::min(lo.x, last.x), std::min(lo.y, last.y), std::min(lo.z, last.z)},
                      {std::max(hi.x, last.x), std::max(hi.y, last.y), std::max(hi.z, last.z)}, "root box");
  const Vec3 c0 = stage.aabbs[1].center_of_mass;
  expect_vec_near(stage.aabbs[0].center_of_mass, c0 * (32.0f / 33.0f) + last * (1.0f / 33.0f), 1e-6f, "root centre");
}

TEST(LeafStage, ExpansionsAndRadiiMatchTheirClusters) {
  const reference::Mesh sphere = reference::sphere(1.5, 6, 9);  // 90 triangles: 3 clusters
  const std::vector<float> triangles = reference::triangle_rows(sphere);
  const std::vector<float> points = random_points(70, 9);
  struct Case {
    const char* name;
    std::vector<float> rows;
    bool triangles;
  };
  for (const Case& c : {Case{"triangles", triangles, true}, Case{"points", points, false}}) {
    const LeafStage stage = c.triangles ? run_leaf_stage<Triangle>(c.rows) : run_leaf_stage<PointNormal>(c.rows);
    tree_checks::HostTree tree;
    tree.components = c.triangles ? 9 : 6;
    tree.count = c.rows.size() / tree.components;
    tree.clusters = static_cast<unsigned>((tree.count + 31) / 32);
    tree.geometry = reference::to_soa(c.rows, tree.components);
    tree.aabbs = stage.aabbs;
    tree.leaf_coefficients = stage.coefficients;
    tree_checks::expect_expansions_match_moments(tree, c.name);
    if (c.triangles) {
      tree_checks::expect_radii_bound_primitives<Triangle>(tree, c.name);
    } else {
      tree_checks::expect_radii_bound_primitives<PointNormal>(tree, c.name);
    }
  }
}

TEST(LeafStage, TriangleClusterIsCentredOnTheAreaWeightedCentroids) {
  std::vector<float> rows;
  double weighted[3] = {0, 0, 0}, total = 0;
  for (int i = 0; i < 64; ++i) {
    const float s = 0.1f * (i % 7 + 1), x = float(i);  // areas differ by triangle
    const float triangle[9] = {x, 0, 0, x + s, 0, 0, x, s, 1};
    rows.insert(rows.end(), triangle, triangle + 9);
    if (i < 32) {
      const double area = 0.5 * s * std::sqrt(double(s) * s + 1.0);
      const double centroid[3] = {(3.0 * x + s) / 3.0, s / 3.0, 1.0 / 3.0};
      for (int k = 0; k < 3; ++k) weighted[k] += area * centroid[k];
      total += area;
    }
  }
  const LeafStage stage = run_leaf_stage<Triangle>(rows);
  expect_vec_near(stage.aabbs[1].center_of_mass,
                  {float(weighted[0] / total), float(weighted[1] / total), float(weighted[2] / total)}, 2e-5f,
                  "cluster 0 centre");
}

TEST(LeafStage, WeightlessAndNaNClustersStillArriveAtTheirParent) {
  // Cluster 0: 32 zero-area (collinear) triangles; cluster 1: ordinary triangles.
  std::vector<float> rows;
  for (int i = 0; i < 32; ++i) {
    const float t = float(i);
    const float flat[9] = {t, 1, 2, t + 1, 1, 2, t + 3, 1, 2};
    rows.insert(rows.end(), flat, flat + 9);
  }
  for (int i = 0; i < 32; ++i) {
    const float t = 0.25f * i;
    const float triangle[9] = {t, 0, 0, t + 1, 0, 0, t, 1, 0};
    rows.insert(rows.end(), triangle, triangle + 9);
  }
  const LeafStage flat = run_leaf_stage<Triangle>(rows);
  const AABB& weightless = flat.aabbs[1];
  EXPECT_EQ(weightless.center_of_mass.x, 0.0f);
  EXPECT_EQ(weightless.center_of_mass.y, 0.0f);
  EXPECT_EQ(weightless.center_of_mass.z, 0.0f);
  EXPECT_EQ(__half2float(weightless.radius), __half2float(__float2half_rn(std::sqrt(34.0f * 34.0f + 5.0f))));
  const TailorCoefficients zero = TailorCoefficients::from_f16(flat.coefficients[0]);
  for (float value : zero.first_order.m) EXPECT_EQ(value, 0.0f);
  EXPECT_EQ(zero.zero_order.x, 0.0f);
  EXPECT_EQ(flat.root_weight, 0.5f * 32 + 1e-10f);  // the weightless cluster arrives with 1e-10
  const Vec3 other = flat.aabbs[2].center_of_mass;
  expect_vec_near(flat.aabbs[0].center_of_mass, other, 1e-6f, "root centre follows the weighted cluster");

  // A NaN coordinate makes its cluster's weight NaN: the parent still completes, at the children's midpoint.
  rows[5] = kNaN;
  const LeafStage nan = run_leaf_stage<Triangle>(rows);
  EXPECT_TRUE(std::isnan(nan.root_weight));
  EXPECT_EQ(nan.aabbs[1].center_of_mass.x, 0.0f) << "a NaN weight is not positive";
  expect_vec_near(nan.aabbs[0].center_of_mass, nan.aabbs[2].center_of_mass * 0.5f, 1e-6f, "midpoint of the children");
  expect_same_corners(nan.aabbs[2], {0, 0, 0}, {0.25f * 31 + 1, 1, 0}, "the other cluster's box");
}

TEST(LeafStage, EqualWeightsMergeAtTheMidpoint) {
  std::vector<float> rows = random_points(64, 21);
  const LeafStage stage = run_leaf_stage<PointNormal>(rows);
  const Vec3 a = stage.aabbs[1].center_of_mass, b = stage.aabbs[2].center_of_mass;
  expect_vec_near(stage.aabbs[0].center_of_mass, a * 0.5f + b * 0.5f, 1e-6f, "midpoint");
  const AABB expected = AABB::merge_weighted(stage.aabbs[1], stage.aabbs[2], 32.0f, 32.0f);
  EXPECT_EQ(std::memcmp(&stage.aabbs[0], &expected, 12), 0) << "corners are the half minimum and maximum";
}

}  // namespace
