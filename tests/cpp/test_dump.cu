// The tree dump on trees read back inconsistent (as after a failed build or copy): it follows no index outside
// the copied arrays and no node twice, so it always ends; and it reads the tree on the backend's device once the
// build has finished. The dump of intact trees is tested from Python.
#include <cpu_device/test_hooks.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "backend_test_access.h"
#include "bvh8.h"
#include "korvex_cuda.h"
#include "reference/device_copy.h"

namespace {

// n points on a line with unit normals along z.
std::unique_ptr<KorvexBackend<PointNormal>> line_of_points(std::size_t n) {
  std::vector<float> positions(3 * n, 0.0f), normals(3 * n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    positions[3 * i] = static_cast<float>(i);
    normals[3 * i + 2] = 1.0f;
  }
  const reference::DeviceCopy<float> device_positions(positions), device_normals(normals);
  return KorvexBackend<PointNormal>::CreateFromPoints(device_positions.get(), device_normals.get(), n, 0);
}

template <class Record>
void overwrite(Record* device_record, Record const& value) {
  ASSERT_EQ(cudaMemcpy(device_record, &value, sizeof(Record), cudaMemcpyHostToDevice), cudaSuccess);
}

std::size_t occurrences(std::string const& text, std::string const& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

const std::string kHeader = "digraph BVH8 {\n  node [fontname=\"Arial\", fontsize=10];\n  rankdir=TB;\n\n";

TEST(Dump, ReadsTheTreeOnItsDeviceAfterTheBuild) {
  auto backend = line_of_points(100);
  std::vector<std::string> operations;
  {
    const cpu_device::CallRecorder recorder;
    backend->dump();
    operations = recorder.operations();
  }
  const auto first = [&](std::string const& operation) {
    return std::find(operations.begin(), operations.end(), operation) - operations.begin();
  };
  ASSERT_FALSE(operations.empty());
  EXPECT_EQ(operations.front(), "cudaGetDevice") << "the device guard comes first";
  EXPECT_LT(first("cudaEventSynchronize"), first("cudaMemcpy")) << "the wait for the build precedes every copy";
}

TEST(Dump, NodeCountBeyondTheNodeArraysIsCutToTheirCapacity) {
  auto backend = line_of_points(33);  // one node
  const std::string intact = backend->dump();
  overwrite(KorvexBackendTestAccess::node_count(*backend).get(), 0xFFFFFFFFu);
  EXPECT_EQ(backend->dump(), intact);
}

TEST(Dump, TreeWithoutNodesIsAnEmptyGraph) {
  auto backend = line_of_points(33);
  overwrite(KorvexBackendTestAccess::node_count(*backend).get(), 0u);
  EXPECT_EQ(backend->dump(), kHeader + "}\n");
}

TEST(Dump, ChildIndicesOutsideTheTreeAreNotFollowed) {
  auto backend = line_of_points(33);
  LeafPointers leaves{};
  for (unsigned& leaf : leaves.leaf_index) leaf = NO_INDEX;
  leaves.leaf_index[1] = 1;  // slot 0 now names a cluster that does not exist
  overwrite(KorvexBackendTestAccess::leaf_pointers(*backend).get(), leaves);
  const std::string dump = backend->dump();
  EXPECT_EQ(occurrences(dump, "  L0 ["), 0u);
  EXPECT_EQ(occurrences(dump, "  L1 ["), 1u);
  EXPECT_EQ(dump.substr(dump.size() - 2), "}\n");
}

TEST(Dump, ChildThatPointsBackIsNotWalkedAgain) {
  auto backend = line_of_points(40 * 32);  // 40 clusters: the root has Internal children
  std::vector<BVH8Node> nodes(1);
  ASSERT_EQ(cudaMemcpy(nodes.data(), backend->tree_view().nodes, sizeof(BVH8Node), cudaMemcpyDeviceToHost),
            cudaSuccess);
  bool has_internal = false;
  for (unsigned slot = 0; slot < 8; ++slot) has_internal |= nodes[0].getChildMeta(slot) == ChildType::Internal;
  ASSERT_TRUE(has_internal);
  nodes[0].child_base = 0;  // the root's first Internal child is the root itself
  overwrite(KorvexBackendTestAccess::nodes(*backend).get(), nodes[0]);
  const std::string dump = backend->dump();
  EXPECT_EQ(occurrences(dump, "  N0 ["), 1u);
  EXPECT_EQ(occurrences(dump, "-> N0 "), 0u);
  EXPECT_EQ(dump.substr(dump.size() - 2), "}\n");
}

}  // namespace
