// The traversal launcher on hand-made trees over point clusters: the single-cluster path, batch edges, the
// far-field decisions (beta = 0, infinite radii, NaN queries), independence of batch and order, and trees
// deeper than the shared per-warp stack.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "bvh8.h"
#include "geometry.h"
#include "kernels/traversal.h"
#include "reference/device_copy.h"
#include "reference/meshes.h"
#include "reference/winding_reference.h"
#include "tailor_coefficients.h"

namespace {

constexpr unsigned kClusterSize = 32;
constexpr float kEpsilon = 0.004f;
constexpr float kNoApproximation = 1e30f;  // beta whose square is infinite: no node passes the far-field test

using reference::DeviceCopy;

// ---- hand-made trees ----

/// One child slot of a tree description: a leaf cluster or another described node.
struct Slot {
  bool leaf;
  unsigned index;  // cluster index, or index of the described node
};
/// nodes[0] is the root; each node lists its occupied slots in slot order.
using TreeShape = std::vector<std::vector<Slot>>;

/// Clusters of 32 oriented points (N × 6 floats, cluster j = rows 32j to 32j + 31) and a BVH8 over them in
/// the build's layout: level order, Internal children consecutive, expansions about the weighted centre.
struct HandTree {
  std::vector<float> points;
  std::vector<BVH8Node> nodes;
  std::vector<LeafPointers> leaf_pointers;
  std::vector<TailorCoefficientsF16> internal_coefficients;
  std::vector<TailorCoefficientsF16> leaf_coefficients;
  std::vector<AABB> leaf_aabbs;

  unsigned cluster_count() const { return static_cast<unsigned>(points.size() / 6 / kClusterSize); }
};

PointNormal point_row(std::vector<float> const& points, unsigned i) {
  const float* p = &points[6 * i];
  return {{p[0], p[1], p[2]}, {p[3], p[4], p[5]}};
}

/// Box record and packed expansion of a set of clusters, about the mean position of their points.
void describe(std::vector<float> const& points, std::vector<unsigned> const& clusters, AABB& box,
              TailorCoefficientsF16& packed) {
  Vec3 center{0, 0, 0};
  unsigned count = 0;
  for (unsigned j : clusters) {
    for (unsigned i = j * kClusterSize; i < (j + 1) * kClusterSize; ++i, ++count)
      center += point_row(points, i).position;
  }
  center = center * (1.0f / static_cast<float>(count));
  float radius = 0.0f;
  TailorCoefficients sum{};
  for (unsigned j : clusters) {
    for (unsigned i = j * kClusterSize; i < (j + 1) * kClusterSize; ++i) {
      const PointNormal point = point_row(points, i);
      radius = std::max(radius, point.max_distance_to(center));
      TailorCoefficients terms;
      point.get_tailor_terms(center, true, terms.zero_order, terms.first_order, terms.second_order);
      sum.zero_order += terms.zero_order;
      sum.first_order += terms.first_order;
      for (int k = 0; k < 18; ++k) sum.second_order.m[k] += terms.second_order.m[k];
    }
  }
  box = center.get_aabb();
  box.radius = __float2half_rn(radius);
  packed.zero_order = sum.zero_order;
  packed.first_order = sum.first_order;
  packed.second_order = sum.second_order;
}

std::vector<unsigned> clusters_below(TreeShape const& shape, unsigned node) {
  std::vector<unsigned> clusters;
  for (Slot const& slot : shape[node]) {
    if (slot.leaf) {
      clusters.push_back(slot.index);
    } else {
      const std::vector<unsigned> below = clusters_below(shape, slot.index);
      clusters.insert(clusters.end(), below.begin(), below.end());
    }
  }
  return clusters;
}

/// Lays out a described tree in level order over the clusters of `points`.
HandTree make_tree(std::vector<float> points, TreeShape const& shape) {
  HandTree tree{std::move(points), {}, {}, {}, {}, {}};
  tree.leaf_aabbs.resize(tree.cluster_count());
  tree.leaf_coefficients.resize(tree.cluster_count());
  for (unsigned j = 0; j < tree.cluster_count(); ++j)
    describe(tree.points, {j}, tree.leaf_aabbs[j], tree.leaf_coefficients[j]);

  std::vector<unsigned> order{0};  // described nodes in level order
  for (std::size_t k = 0; k < order.size(); ++k) {
    for (Slot const& slot : shape[order[k]]) {
      if (!slot.leaf) order.push_back(slot.index);
    }
  }
  const std::size_t m = order.size();
  tree.nodes.resize(m);
  tree.leaf_pointers.resize(m);
  tree.internal_coefficients.resize(m);
  unsigned next_child = 1;
  for (std::size_t k = 0; k < m; ++k) {
    BVH8Node& node = tree.nodes[k];
    AABB box;
    describe(tree.points, clusters_below(shape, order[k]), box, tree.internal_coefficients[k]);
    node = {next_child, box.bounds_min, box.bounds_max, box.center_of_mass, box.radius, 0};
    std::fill(std::begin(tree.leaf_pointers[k].leaf_index), std::end(tree.leaf_pointers[k].leaf_index), NO_INDEX);
    const std::vector<Slot>& slots = shape[order[k]];
    for (unsigned s = 0; s < slots.size(); ++s) {
      node.setChildMeta(s, slots[s].leaf ? ChildType::Leaf : ChildType::Internal);
      if (slots[s].leaf) {
        tree.leaf_pointers[k].leaf_index[s] = slots[s].index;
      } else {
        ++next_child;
      }
    }
  }
  return tree;
}

/// `clusters` clusters of 32 points each scattered within 0.02 of a random centre in the unit cube, with
/// random normals of length 1e-3.
std::vector<float> random_clusters(unsigned clusters, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::vector<float> points;
  for (unsigned j = 0; j < clusters; ++j) {
    const float c[3] = {unit(rng), unit(rng), unit(rng)};
    for (unsigned i = 0; i < kClusterSize; ++i) {
      float n[3] = {gauss(rng), gauss(rng), gauss(rng)};
      const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      for (int k = 0; k < 3; ++k) points.push_back(c[k] + 0.02f * (unit(rng) - 0.5f));
      for (int k = 0; k < 3; ++k) points.push_back(1e-3f * n[k] / length);
    }
  }
  return points;
}

/// A small tree: the root holds leaf clusters 0 and 1 and two nodes, one with clusters 2 to 4, one with a leaf
/// cluster 5 and a node holding clusters 6 and 7.
HandTree small_tree(unsigned seed = 1) {
  const TreeShape shape = {
      {{true, 0}, {false, 1}, {true, 1}, {false, 2}},
      {{true, 2}, {true, 3}, {true, 4}},
      {{true, 5}, {false, 3}},
      {{true, 6}, {true, 7}},
  };
  return make_tree(random_clusters(8, seed), shape);
}

/// A tree `levels` deep in which every node holds seven small nodes of two clusters each and, in slot 7, the
/// next level (the last level holds two clusters): expanding the deepest node needs 7 · (levels - 1) + 8 stack
/// entries, since each level leaves seven siblings on the stack.
HandTree comb_tree(unsigned levels) {
  TreeShape shape;
  unsigned next_cluster = 0;
  for (unsigned level = 0; level < levels; ++level) {
    const unsigned spine = static_cast<unsigned>(shape.size());
    shape.emplace_back();
    if (level + 1 == levels) {
      shape[spine] = {{true, next_cluster}, {true, next_cluster + 1}};
      next_cluster += 2;
      break;
    }
    for (unsigned s = 0; s < 7; ++s) {
      shape[spine].push_back({false, static_cast<unsigned>(shape.size())});
      shape.push_back({{true, next_cluster}, {true, next_cluster + 1}});
      next_cluster += 2;
    }
    shape[spine].push_back({false, static_cast<unsigned>(shape.size())});
  }
  return make_tree(random_clusters(next_cluster, levels), shape);
}

// ---- running the launcher ----

/// A hand-made tree in device memory.
struct DeviceTree {
  explicit DeviceTree(HandTree const& tree)
      : count(static_cast<unsigned>(tree.points.size() / 6)),
        geometry(reference::to_soa(tree.points, 6)),
        nodes(tree.nodes),
        leaf_pointers(tree.leaf_pointers),
        internal_coefficients(tree.internal_coefficients),
        leaf_coefficients(tree.leaf_coefficients),
        leaf_aabbs(tree.leaf_aabbs) {}

  unsigned count;
  DeviceCopy<float> geometry;
  DeviceCopy<BVH8Node> nodes;
  DeviceCopy<LeafPointers> leaf_pointers;
  DeviceCopy<TailorCoefficientsF16> internal_coefficients;
  DeviceCopy<TailorCoefficientsF16> leaf_coefficients;
  DeviceCopy<AABB> leaf_aabbs;
};

/// Bits of the output before the launch (a NaN), to show which elements a launch writes.
constexpr unsigned char kUnwritten = 0xFF;

/// Which compute runs: the form this process selected, or the device kernels (whose far field is the tree's
/// stored expansions, which some tests set by hand; the CPU build's native approximation has its own).
enum class Launch { selected, kernels };

/// Runs compute_winding_numbers<PointNormal> for Q = queries.size() / 3 points processed in `order` (identity
/// when empty); the output buffer holds `out_size` floats (at least Q), all bytes kUnwritten before the launch.
std::vector<float> run(DeviceTree const& tree, std::vector<float> const& queries, float beta,
                       std::vector<unsigned> order = {}, std::size_t out_size = 0, Launch launch = Launch::selected) {
  const auto q = static_cast<unsigned>(queries.size() / 3);
  if (order.empty()) {
    order.resize(q);
    std::iota(order.begin(), order.end(), 0u);
  }
  out_size = std::max<std::size_t>(out_size, q);
  const DeviceCopy<float> device_queries(queries);
  const DeviceCopy<unsigned> device_order(order);
  const DeviceCopy<float> out(out_size, kUnwritten);
  const DeviceCopy<unsigned> work_counter(1, 0);
  const ComputeWindingNumbersParams<PointNormal> params{
      reinterpret_cast<const Vec3*>(device_queries.get()),
      device_order.get(),
      tree.nodes.get(),
      tree.leaf_pointers.get(),
      tree.internal_coefficients.get(),
      tree.leaf_coefficients.get(),
      tree.leaf_aabbs.get(),
      SoAView<PointNormal>{tree.geometry.get(), tree.count},
      q,
      tree.count,
      out.get(),
      work_counter.get(),
      beta,
      kEpsilon,
  };
  if (launch == Launch::kernels) {
    launch_traversal_kernels<PointNormal>(params, 0, 0);
  } else {
    compute_winding_numbers<PointNormal>(params, 0, 0);
  }
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  return out.download();
}

/// Q points uniformly in the shell between distances 1.5 and 3 from (0.5, 0.5, 0.5).
std::vector<float> shell_queries(unsigned q, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::uniform_real_distribution<float> distance(1.5f, 3.0f);
  std::vector<float> queries;
  for (unsigned i = 0; i < q; ++i) {
    const float d[3] = {gauss(rng), gauss(rng), gauss(rng)};
    const float scale = distance(rng) / std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    for (float c : d) queries.push_back(0.5f + c * scale);
  }
  return queries;
}

/// The double-precision winding number of the points at each query, and the sum of the absolute
/// contributions (the scale of the float rounding error).
struct Reference {
  std::vector<double> value;
  std::vector<double> magnitude;
};

Reference reference_of(std::vector<float> const& points, std::vector<float> const& queries) {
  Reference r{reference::point_winding_numbers(points, queries, kEpsilon), {}};
  for (std::size_t i = 0; i < queries.size() / 3; ++i) {
    double magnitude = 0.0;
    for (std::size_t p = 0; p < points.size(); p += 6) {
      magnitude += std::abs(reference::point_winding(reference::row(&points[p]), reference::row(&points[p + 3]),
                                                     reference::row(&queries[3 * i]), kEpsilon));
    }
    r.magnitude.push_back(magnitude);
  }
  return r;
}

void expect_exact(std::vector<float> const& result, Reference const& expected) {
  for (std::size_t i = 0; i < expected.value.size(); ++i) {
    EXPECT_NEAR(result[i], expected.value[i], 1e-5 * expected.magnitude[i] + 1e-9) << "query " << i;
  }
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool unwritten(float v) {
  unsigned bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits == 0xFFFFFFFFu;
}

// ---- the single-cluster path ----

// N ≤ 32 skips the tree: every query sums all primitives in index order, whatever beta.
TEST(SingleCluster, SumsEveryPrimitiveInIndexOrder) {
  for (unsigned n : {0u, 1u, 32u}) {
    SCOPED_TRACE("N = " + std::to_string(n));
    std::vector<float> points = random_clusters(1, 7);
    points.resize(6 * n);
    const std::vector<float> queries = shell_queries(300, 3);  // two blocks of 256 threads
    std::vector<unsigned> reversed(300);
    std::iota(reversed.rbegin(), reversed.rend(), 0u);
    HandTree tree{points, {}, {}, {}, {}, {}};
    const std::vector<float> result = run(DeviceTree(tree), queries, 0.0f, reversed);
    for (unsigned i = 0; i < 300; ++i) {
      const Vec3 q{queries[3 * i], queries[3 * i + 1], queries[3 * i + 2]};
      float sum = 0.0f;
      for (unsigned p = 0; p < n; ++p) sum += point_row(points, p).contributionToQuery(q, 1.0f / kEpsilon);
      EXPECT_FLOAT_EQ(result[i], sum) << "query " << i;
    }
  }
}

// ---- batches ----

TEST(Traversal, NoQueriesWriteNothing) {
  const DeviceTree tree(small_tree());
  for (float v : run(tree, {}, 2.0f, {}, 4)) EXPECT_TRUE(unwritten(v));
}

// 33 queries: a full batch and one of a single lane; exactly the Q results are written.
TEST(Traversal, WritesEachResultOnceAtItsQuerysPosition) {
  const HandTree hand = small_tree();
  const DeviceTree tree(hand);
  const std::vector<float> queries = shell_queries(33, 5);
  std::vector<unsigned> shuffled(33);
  std::iota(shuffled.begin(), shuffled.end(), 0u);
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(9));
  const std::vector<float> result = run(tree, queries, kNoApproximation, shuffled, 40);
  expect_exact(result, reference_of(hand.points, queries));
  for (unsigned i = 33; i < 40; ++i) EXPECT_TRUE(unwritten(result[i]));
}

// A query's result is bit-identical whatever order the queries are processed in and whatever shares its warp.
TEST(Traversal, ResultsDoNotDependOnOrderOrBatch) {
  const DeviceTree tree(small_tree());
  std::vector<float> queries = shell_queries(100, 11);
  for (int k = 0; k < 3; ++k) queries.push_back(0.5f + 0.01f * k);  // one inside, exact sums there
  const unsigned q = static_cast<unsigned>(queries.size() / 3);
  for (float beta : {1.0f, 2.3f}) {
    const std::vector<float> in_order = run(tree, queries, beta);
    std::vector<unsigned> reversed(q);
    std::iota(reversed.rbegin(), reversed.rend(), 0u);
    const std::vector<float> backwards = run(tree, queries, beta, reversed);
    for (unsigned i = 0; i < q; i += 17) {
      const std::vector<float> alone = run(tree, {queries[3 * i], queries[3 * i + 1], queries[3 * i + 2]}, beta);
      EXPECT_TRUE(same_bits(alone[0], in_order[i])) << "query " << i << " beta " << beta;
    }
    for (unsigned i = 0; i < q; ++i) EXPECT_TRUE(same_bits(backwards[i], in_order[i])) << "query " << i;
  }
}

// ---- far-field decisions ----

// beta = 0 makes the kernels approximate the root at every query away from its centre: the root's stored
// expansion alone. The root record holds twice the true moments, so descending would give half the value.
TEST(Traversal, BetaZeroUsesTheRootExpansionAlone) {
  HandTree hand = small_tree();
  const Vec3 center = hand.nodes[0].center_of_mass;
  const reference::Moments moments = reference::point_moments(hand.points, {center.x, center.y, center.z});
  TailorCoefficients doubled{};
  doubled.zero_order = Vec3{static_cast<float>(moments.zero[0]), static_cast<float>(moments.zero[1]),
                            static_cast<float>(moments.zero[2])} *
                       2.0f;
  for (int k = 0; k < 9; ++k) doubled.first_order.m[k] = 2.0f * static_cast<float>(moments.first[k]);
  for (int k = 0; k < 18; ++k) doubled.second_order.m[k] = 2.0f * static_cast<float>(moments.second[k]);
  hand.internal_coefficients[0].zero_order = doubled.zero_order;
  hand.internal_coefficients[0].first_order = doubled.first_order;
  hand.internal_coefficients[0].second_order = doubled.second_order;
  const std::vector<float> queries = {10.0f, 0.5f, 0.5f, 0.5f, -9.0f, 0.5f, 3.0f, 4.0f, 8.0f};
  const std::vector<float> result = run(DeviceTree(hand), queries, 0.0f, {}, 0, Launch::kernels);
  for (unsigned i = 0; i < 3; ++i) {
    const reference::Vec q{queries[3 * i], queries[3 * i + 1], queries[3 * i + 2]};
    const double expected = 2.0 * reference::far_field(moments, {center.x, center.y, center.z}, q);
    EXPECT_NEAR(result[i], expected, 0.02 * std::abs(expected)) << "query " << i;
  }
}

// A cluster whose radius is infinite in binary16 is summed exactly even at beta = 0, while its finite sibling
// is approximated. The infinite cluster's stored expansion is ten times too large, so using it would show.
TEST(Traversal, InfiniteRadiusIsNeverApproximated) {
  HandTree hand = make_tree(random_clusters(2, 3), {{{true, 0}, {true, 1}}});
  const __half infinity = __float2half_rn(1e6f);
  hand.nodes[0].radius = infinity;
  hand.leaf_aabbs[0].radius = infinity;
  TailorCoefficients wrong = TailorCoefficients::from_f16(hand.leaf_coefficients[0]);
  wrong.zero_order = wrong.zero_order * 10.0f;
  hand.leaf_coefficients[0].zero_order = wrong.zero_order;

  const std::vector<float> queries = {5.0f, 0.5f, 0.5f, 0.5f, 6.0f, -1.0f};
  const std::vector<float> result = run(DeviceTree(hand), queries, 0.0f);
  const std::vector<float> cluster_0(hand.points.begin(), hand.points.begin() + 6 * kClusterSize);
  const std::vector<float> cluster_1(hand.points.begin() + 6 * kClusterSize, hand.points.end());
  const Vec3 c1 = hand.leaf_aabbs[1].center_of_mass;
  const reference::Moments moments_1 = reference::point_moments(cluster_1, {c1.x, c1.y, c1.z});
  const std::vector<double> exact_0 = reference::point_winding_numbers(cluster_0, queries, kEpsilon);
  for (unsigned i = 0; i < 2; ++i) {
    const reference::Vec q{queries[3 * i], queries[3 * i + 1], queries[3 * i + 2]};
    const double far_1 = reference::far_field(moments_1, {c1.x, c1.y, c1.z}, q);
    EXPECT_NEAR(result[i], exact_0[i] + far_1, 0.02 * std::abs(far_1) + 1e-9) << "query " << i;
  }
}

// A NaN query fails every far-field test, descends to every cluster and gets NaN; the other lanes of its warp
// get exactly what they get without it.
TEST(Traversal, NanQueryGivesNanAndLeavesItsWarpAlone) {
  const DeviceTree tree(small_tree());
  const std::vector<float> queries = shell_queries(31, 13);
  std::vector<float> with_nan = queries;
  with_nan.insert(with_nan.begin() + 3 * 7, {std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.5f});
  const std::vector<float> clean = run(tree, queries, 2.0f);
  const std::vector<float> mixed = run(tree, with_nan, 2.0f);
  EXPECT_TRUE(std::isnan(mixed[7]));
  for (unsigned i = 0; i < 31; ++i) EXPECT_TRUE(same_bits(mixed[i < 7 ? i : i + 1], clean[i])) << "query " << i;
}

// ---- deep trees ----

// 12 levels need 85 stack entries, more than the 64 in shared memory: the rest spill, and every cluster is
// still summed exactly once.
TEST(Traversal, TreeDeeperThanTheSharedStackIsExact) {
  const HandTree hand = comb_tree(12);
  const std::vector<float> queries = shell_queries(40, 17);
  expect_exact(run(DeviceTree(hand), queries, kNoApproximation), reference_of(hand.points, queries));
}

// 100 levels need 701 entries, more than any tree of the build can (no internal node deeper than 95): the
// traversal never writes past its stack and marks the batch's results as not a number.
TEST(Traversal, TreeBeyondTheStackBoundGivesNan) {
  const DeviceTree tree(comb_tree(100));
  const std::vector<float> result = run(tree, shell_queries(2, 19), kNoApproximation);
  for (float v : result) EXPECT_TRUE(std::isnan(v));
}

}  // namespace
