// The collapse of the binary tree into the BVH8: the exact small trees, the choice of the node to open, boxes
// without a usable size, and the radius step on a node of two clusters.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "aabb.h"
#include "binary_node.h"
#include "bvh8.h"
#include "geometry.h"
#include "kernels/binary2bvh8.h"
#include "kernels/build_binary_tree.h"
#include "reference/device_copy.h"
#include "tree_checks.h"

namespace {

using reference::DeviceCopy;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The binary tree over C clusters with keys 0..C-1, and its boxes: leaf j gets leaf_box(j), internal nodes the
// corner union of their children.
template <class LeafBox>
std::vector<AABB> binary_boxes(const std::vector<BinaryNode>& nodes, unsigned clusters, LeafBox leaf_box) {
  std::vector<AABB> boxes(2 * clusters - 1);
  for (unsigned j = 0; j < clusters; ++j) boxes[clusters - 1 + j] = leaf_box(j);
  auto fill = [&](auto& self, unsigned index) -> AABB {
    if (BinaryNode::is_leaf(index, clusters)) return boxes[index];
    boxes[index] = AABB::merge(self(self, nodes[index].left), self(self, nodes[index].right), 1, 1);
    return boxes[index];
  };
  fill(fill, 0);
  return boxes;
}

struct Bvh8 {
  unsigned node_count;
  std::vector<BVH8Node> nodes;
  std::vector<LeafPointers> leaf_pointers;
  std::vector<unsigned> node_parents, child_counts, leaf_parents;
};

template <class LeafBox>
Bvh8 convert(unsigned clusters, LeafBox leaf_box) {
  std::vector<std::uint64_t> keys(clusters);
  for (unsigned j = 0; j < clusters; ++j) keys[j] = j;
  const std::size_t internal = clusters - 1;
  const DeviceCopy<std::uint64_t> device_keys(keys);
  const DeviceCopy<BinaryNode> binary_nodes(internal, 0);
  const DeviceCopy<unsigned> parents(2 * clusters - 1, 0);
  const cudaStream_t stream = nullptr;
  build_binary_topology(device_keys.get(), binary_nodes.get(), parents.get(), clusters, stream);
  const DeviceCopy<AABB> aabbs(binary_boxes(binary_nodes.download(), clusters, leaf_box));

  const DeviceCopy<unsigned> queue_a(internal, 0xAB), queue_b(internal, 0xAB), node_parents(internal, 0xAB),
      level_counter(1, 0xAB), leaf_parents(clusters, 0xAB), child_counts(internal, 0xAB), node_count(1, 0xAB);
  const DeviceCopy<BVH8Node> nodes(internal, 0xAB);
  const DeviceCopy<LeafPointers> leaf_pointers(internal, 0xAB);
  convert_binary_tree_to_bvh8(
      {queue_a.get(), queue_b.get(), node_parents.get(), level_counter.get(), clusters, aabbs.get(), binary_nodes.get(),
       child_counts.get(), leaf_parents.get(), nodes.get(), leaf_pointers.get(), node_count.get()},
      0, stream);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  Bvh8 result{node_count.download()[0], nodes.download(),        leaf_pointers.download(),
              node_parents.download(),  child_counts.download(), leaf_parents.download()};
  result.nodes.resize(result.node_count);
  result.leaf_pointers.resize(result.node_count);
  return result;
}

AABB unit_box_at(float x) {
  AABB box = Vec3{x, 0, 0}.get_aabb();
  box.bounds_max = Vec3_f16::from_float({x + 1, 1, 1});
  return box;
}

std::vector<ChildType> slot_kinds(const BVH8Node& node) {
  std::vector<ChildType> kinds;
  for (unsigned s = 0; s < 8; ++s) kinds.push_back(node.getChildMeta(s));
  return kinds;
}

std::set<unsigned> leaf_clusters(const Bvh8& tree, unsigned n) {
  std::set<unsigned> clusters;
  for (unsigned s = 0; s < 8; ++s) {
    if (tree.nodes[n].getChildMeta(s) == ChildType::Leaf) clusters.insert(tree.leaf_pointers[n].leaf_index[s]);
  }
  return clusters;
}

using enum ChildType;

TEST(Bvh8Conversion, TwoClustersMakeOneNodeOfTwoLeaves) {
  const Bvh8 tree = convert(2, unit_box_at);
  ASSERT_EQ(tree.node_count, 1u);
  EXPECT_EQ(slot_kinds(tree.nodes[0]), (std::vector<ChildType>{Leaf, Leaf, Empty, Empty, Empty, Empty, Empty, Empty}));
  EXPECT_EQ(tree.leaf_pointers[0].leaf_index[0], 0u);
  EXPECT_EQ(tree.leaf_pointers[0].leaf_index[1], 1u);
  for (unsigned s = 2; s < 8; ++s) EXPECT_EQ(tree.leaf_pointers[0].leaf_index[s], NO_INDEX);
  EXPECT_EQ(tree.child_counts[0], 2u);
  EXPECT_EQ(tree.leaf_parents, (std::vector<unsigned>{0, 0}));
  EXPECT_EQ(tree.node_parents[0], NO_INDEX);
}

TEST(Bvh8Conversion, EightClustersHangFromTheRoot) {
  const Bvh8 tree = convert(8, unit_box_at);
  ASSERT_EQ(tree.node_count, 1u);
  EXPECT_EQ(slot_kinds(tree.nodes[0]), std::vector<ChildType>(8, Leaf));
  EXPECT_EQ(leaf_clusters(tree, 0), (std::set<unsigned>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(tree.child_counts[0], 8u);
  EXPECT_EQ(tree.leaf_parents, std::vector<unsigned>(8, 0));
}

TEST(Bvh8Conversion, NineClustersLeaveOneInternalChild) {
  const Bvh8 tree = convert(9, unit_box_at);
  ASSERT_EQ(tree.node_count, 2u);
  unsigned internal_slots = 0;
  for (ChildType kind : slot_kinds(tree.nodes[0])) internal_slots += kind == Internal ? 1 : 0;
  EXPECT_EQ(internal_slots, 1u);
  EXPECT_EQ(tree.child_counts[0], 8u);
  EXPECT_EQ(tree.nodes[0].child_base, 1u);
  EXPECT_EQ(tree.node_parents[1], 0u);
  EXPECT_EQ(slot_kinds(tree.nodes[1]), (std::vector<ChildType>{Leaf, Leaf, Empty, Empty, Empty, Empty, Empty, Empty}));
  EXPECT_EQ(tree.child_counts[1], 2u);
  std::set<unsigned> all = leaf_clusters(tree, 0);
  for (unsigned j : leaf_clusters(tree, 1)) {
    EXPECT_EQ(tree.leaf_parents[j], 1u);
    all.insert(j);
  }
  EXPECT_EQ(all.size(), 9u);
}

TEST(Bvh8Conversion, SingleClusterBuildsNoNode) {
  const Bvh8 tree = convert(1, unit_box_at);
  EXPECT_EQ(tree.node_count, 0u);
  EXPECT_EQ(tree.leaf_parents, std::vector<unsigned>{NO_INDEX});
}

TEST(Bvh8Conversion, EqualSizesOpenTheEarliestCandidate) {
  // Sixteen clusters with one and the same box: every internal candidate ties, so the earliest in the child
  // list is opened each time: [0-7, 8-15] -> ... -> [c0, c8, 4-7, 2-3, c1, 12-15, 10-11, c9].
  const Bvh8 tree = convert(16, [](unsigned) { return unit_box_at(0); });
  ASSERT_EQ(tree.node_count, 5u);
  const BVH8Node& root = tree.nodes[0];
  EXPECT_EQ(slot_kinds(root), (std::vector<ChildType>{Leaf, Leaf, Internal, Internal, Leaf, Internal, Internal, Leaf}));
  const unsigned* leaves = tree.leaf_pointers[0].leaf_index;
  EXPECT_EQ((std::vector<unsigned>{leaves[0], leaves[1], leaves[4], leaves[7]}), (std::vector<unsigned>{0, 8, 1, 9}));
  const std::set<unsigned> expected[4] = {{4, 5, 6, 7}, {2, 3}, {12, 13, 14, 15}, {10, 11}};
  for (unsigned k = 0; k < 4; ++k) EXPECT_EQ(leaf_clusters(tree, root.child_base + k), expected[k]) << "child " << k;
}

// Runs a conversion on another thread and fails instead of hanging when it does not finish.
template <class LeafBox>
Bvh8 convert_with_deadline(unsigned clusters, LeafBox leaf_box) {
  auto result = std::async(std::launch::async, [&] { return convert(clusters, leaf_box); });
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the conversion did not finish";
    std::_Exit(1);
  }
  return result.get();
}

TEST(Bvh8Conversion, BoxesWithoutAUsableSizeStillGiveACompleteTree) {
  struct Case {
    const char* name;
    AABB (*leaf_box)(unsigned);
  };
  const Case cases[] = {
      {"NaN corners",
       [](unsigned) {
         return Vec3{kNaN, kNaN, kNaN}.get_aabb();
       }},
      {"beyond binary16 range on one axis",
       [](unsigned j) {
         return Vec3{70000, float(j), 0}.get_aabb();
       }},
      {"diagonals past 256", [](unsigned j) { return unit_box_at(300.0f * j); }},
  };
  for (const Case& c : cases) {
    for (unsigned clusters : {9u, 100u}) {
      const Bvh8 tree = convert_with_deadline(clusters, c.leaf_box);
      tree_checks::HostTree host;
      host.clusters = clusters;
      host.node_count = tree.node_count;
      host.nodes = tree.nodes;
      host.leaf_pointers = tree.leaf_pointers;
      tree_checks::expect_valid_structure(host, std::string(c.name) + ", C = " + std::to_string(clusters));
    }
  }
}

TEST(Bvh8Radius, NodeOfTwoTriangleClustersBoundsAll192Vertices) {
  std::vector<float> rows;
  for (int i = 0; i < 64; ++i) {
    const float t = 0.37f * i;
    const float triangle[9] = {t, 0, 1, t + 0.5f, std::sin(t), 0, t, 1, std::cos(t)};
    rows.insert(rows.end(), triangle, triangle + 9);
  }
  const auto backend = tree_checks::build_triangles(rows);
  const tree_checks::HostTree tree = tree_checks::download_tree(*backend);
  ASSERT_EQ(tree.node_count, 1u);
  const Vec3 center = tree.nodes[0].center_of_mass;
  float largest = 0.0f;
  for (int v = 0; v < 192; ++v) {
    const Vec3 vertex{rows[3 * v], rows[3 * v + 1], rows[3 * v + 2]};
    largest = std::max(largest, (vertex - center).length());
  }
  EXPECT_EQ(__half2float(tree.nodes[0].radius), __half2float(__float2half_rn(largest)));
}

}  // namespace
