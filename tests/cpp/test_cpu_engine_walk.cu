// The depth-first walk's contract with its query kinds, on both lanes policies: a kind that opens everything
// reaches every leaf cluster exactly once, a kind that skips a subtree reaches exactly the clusters outside it
// (in a warp, whatever the other lanes open), and a stack too small for the tree ends the walk as incomplete.
// The warp (32 lanes, each skipping another subtree) and one lane walking alone (a node's children decided
// together) reach the same clusters.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "backend_test_access.h"
#include "bvh8.h"
#include "cpu_engine/child_spheres.h"
#include "kernels/traversal_rules.h"
#include "korvex_cuda.h"
#include "launch.h"
#include "query/depth_first_walk.h"
#include "query/one_lane.h"
#include "query/warp_lanes.h"
#include "reference/device_copy.h"
#include "reference/meshes.h"
#include "tree_shape.h"

namespace {

using korvex::query::ChildVerdicts;
using korvex::query::Verdict;
using reference::DeviceCopy;

/// A query kind that counts the leaf clusters it reaches and skips the nodes marked in `skipped` (one flag a
/// node).
struct ClusterVisits {
  static constexpr bool kApproximates = false;
  static constexpr bool kSkips = true;

  const unsigned char* skipped;
  unsigned* visits;  // per cluster

  template <class Lanes>
  __host__ __device__ Verdict node_verdict(Lanes const&, BVH8Node const&, unsigned n) const {
    return skipped[n] != 0 ? Verdict::skip : Verdict::open;
  }
  template <class Lanes>
  __host__ __device__ Verdict cluster_verdict(Lanes const&, unsigned) const {
    return Verdict::open;
  }
  template <class Children>
  __host__ __device__ ChildVerdicts child_verdicts(unsigned, Children const& children) const {
    ChildVerdicts verdicts{0u, 0u};
    for (unsigned k = 0; k < kBvh8Slots; ++k) {
      if ((children.internals >> k & 1u) != 0 && skipped[children.index[k]] != 0) verdicts.skip |= 1u << k;
    }
    return verdicts;
  }
  template <class Lanes>
  __host__ __device__ void near_cluster(Lanes const& lanes, unsigned j, unsigned set) {
    if ((set >> lanes.lane() & 1u) != 0) ++visits[j];
  }
};

using WarpStack = korvex::query::WarpStack<korvex::kMaxStackEntries>;

/// One warp; lane ℓ skips the nodes flagged in skipped[ℓ · node_count ...], counts into visits[ℓ · clusters ...]
/// and writes its walk's completion to complete[ℓ].
__global__ void warp_walk_kernel(const BVH8Node* nodes, const LeafPointers* leaf_pointers,
                                 const unsigned char* skipped, unsigned node_count, unsigned clusters,
                                 unsigned* visits, unsigned* complete) {
  __shared__ unsigned stack_entries[korvex::kMaxStackEntries];
  __shared__ BVH8Node node_copy;
  __shared__ LeafPointers leaf_pointer_copy;
  const unsigned lane = threadIdx.x;
  korvex::query::WarpLanes<WarpStack> lanes(lane, WarpStack(stack_entries, nullptr, korvex::kMaxStackEntries),
                                            {&node_copy, &leaf_pointer_copy}, nodes, leaf_pointers);
  ClusterVisits kind{skipped + std::size_t(lane) * node_count, visits + std::size_t(lane) * clusters};
  complete[lane] = korvex::query::depth_first_walk(lanes, kind, true) ? 1u : 0u;
}

/// Adds 1 to visits[j] for each cluster j below node n and sets the flags of n and the nodes below it, straight
/// from the records.
void mark_below(TreeView<Triangle> const& tree, unsigned n, std::vector<unsigned>& visits,
                std::vector<unsigned char>& nodes) {
  nodes[n] = 1;
  korvex::traversal_rules::for_each_child(
      tree.nodes[n], [&](unsigned k) { ++visits[tree.leaf_pointers[n].leaf_index[k]]; },
      [&](unsigned child) { mark_below(tree, child, visits, nodes); });
}

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<float> rows = reference::triangle_rows(reference::sphere(1.0, 60, 80));
    const DeviceCopy<float> triangles(rows);
    backend = KorvexBackend<Triangle>::CreateFromTriangles(triangles.get(), rows.size() / 9, 0);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    tree = backend->tree_view();
    clusters = korvex::cluster_count(tree.num_primitives);
    node_count = KorvexBackendTestAccess::node_count(*backend).get()[0];
    spheres = korvex::cpu_engine::gather_child_spheres(tree);
    ASSERT_GT(node_count, 8u);
  }

  /// The flags of the subtree of `root` (none for NO_INDEX), and in `expected` the clusters outside it, each
  /// once.
  std::vector<unsigned char> subtree(unsigned root, std::vector<unsigned>& expected) const {
    std::vector<unsigned char> flags(node_count, 0);
    std::vector<unsigned char> all_nodes(node_count, 0);
    expected.assign(clusters, 0u);
    mark_below(tree, 0, expected, all_nodes);
    if (root != NO_INDEX) {
      std::vector<unsigned> hidden(clusters, 0u);
      mark_below(tree, root, hidden, flags);
      for (unsigned j = 0; j < clusters; ++j) expected[j] -= hidden[j];
    }
    return flags;
  }

  /// One lane's walk skipping the flagged nodes, with a stack of `capacity` entries; `complete` receives its
  /// result.
  std::vector<unsigned> one_lane_visits(std::vector<unsigned char> const& skipped, unsigned capacity,
                                        bool& complete) const {
    std::vector<unsigned> visits(clusters, 0u);
    std::vector<unsigned> stack(capacity);
    korvex::query::OneLane<korvex::cpu_engine::ChildSpheres> lanes(tree.nodes, spheres.data(), stack.data(),
                                                                   capacity);
    ClusterVisits kind{skipped.data(), visits.data()};
    complete = korvex::query::depth_first_walk(lanes, kind, true);
    return visits;
  }

  std::unique_ptr<KorvexBackend<Triangle>> backend;
  TreeView<Triangle> tree{};
  unsigned clusters = 0;
  unsigned node_count = 0;
  std::vector<korvex::cpu_engine::ChildSpheres> spheres;
};

TEST_F(WalkTest, OneLaneReachesEveryClusterOnceButThoseOfASkippedSubtree) {
  for (unsigned root : {NO_INDEX, 0u, 1u, node_count / 2, node_count - 1}) {
    std::vector<unsigned> expected;
    const std::vector<unsigned char> skipped = subtree(root, expected);
    bool complete = false;
    EXPECT_EQ(one_lane_visits(skipped, korvex::kMaxStackEntries, complete), expected) << "skipping below " << root;
    EXPECT_TRUE(complete) << "skipping below " << root;
  }
}

TEST_F(WalkTest, AStackTooSmallEndsTheWalkIncomplete) {
  std::vector<unsigned> expected;
  bool complete = true;
  one_lane_visits(subtree(NO_INDEX, expected), 1, complete);
  EXPECT_FALSE(complete);
}

TEST_F(WalkTest, EachLaneOfAWarpReachesWhatItWouldAlone) {
  std::vector<unsigned char> skipped;
  std::vector<std::vector<unsigned>> expected(korvex::kWarpSize);
  for (unsigned lane = 0; lane < korvex::kWarpSize; ++lane) {
    const std::vector<unsigned char> flags = subtree(lane == 0 ? NO_INDEX : lane % node_count, expected[lane]);
    skipped.insert(skipped.end(), flags.begin(), flags.end());
  }
  const DeviceCopy<unsigned char> device_skipped(skipped);
  DeviceCopy<unsigned> visits(std::vector<unsigned>(std::size_t(korvex::kWarpSize) * clusters, 0u));
  DeviceCopy<unsigned> complete(std::vector<unsigned>(korvex::kWarpSize, 0u));
  korvex::launch_kernel(warp_walk_kernel, dim3(1), dim3(korvex::kWarpSize), 0, nullptr, tree.nodes,
                        tree.leaf_pointers, device_skipped.get(), node_count, clusters, visits.get(), complete.get());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const std::vector<unsigned> warp_visits = visits.download();
  const std::vector<unsigned> warp_complete = complete.download();
  for (unsigned lane = 0; lane < korvex::kWarpSize; ++lane) {
    const std::vector<unsigned char> flags(skipped.begin() + std::ptrdiff_t(lane) * node_count,
                                           skipped.begin() + std::ptrdiff_t(lane + 1) * node_count);
    bool alone_complete = false;
    const std::vector<unsigned> alone = one_lane_visits(flags, korvex::kMaxStackEntries, alone_complete);
    const std::vector<unsigned> lane_visits(warp_visits.begin() + std::ptrdiff_t(lane) * clusters,
                                            warp_visits.begin() + std::ptrdiff_t(lane + 1) * clusters);
    EXPECT_EQ(lane_visits, expected[lane]) << "lane " << lane;
    EXPECT_EQ(lane_visits, alone) << "lane " << lane;
    EXPECT_EQ(warp_complete[lane], 1u) << "lane " << lane;
  }
}

}  // namespace
