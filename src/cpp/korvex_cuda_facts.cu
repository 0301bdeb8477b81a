// What a backend can say about its surface without a query: the boundary edges the exact method sees, and
// the figures of its tree, counted in one pass over a host copy of the nodes.
#include <cuda_runtime.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "korvex_cuda.h"
#include "tree_figures.h"
#include "tree_shape.h"

namespace {

/// Counts the nodes, leaf clusters, levels and widest node of a tree, breadth-first from node 0, a level at a
/// time. Only indices inside `nodes` and below `clusters` are followed, each node once, so that a damaged tree
/// still ends.
korvex::TreeFigures count_tree_figures(std::vector<BVH8Node> const& nodes, std::size_t clusters) {
  korvex::TreeFigures figures;
  std::vector<bool> reached(nodes.size(), false);
  std::vector<unsigned> level;
  if (!nodes.empty()) {
    level.push_back(0);
    reached[0] = true;
  }
  while (!level.empty()) {
    ++figures.depth;
    figures.nodes += level.size();
    std::vector<unsigned> next;
    for (const unsigned n : level) {
      std::size_t children = 0;
      for (unsigned slot = 0; slot < kBvh8Slots; ++slot) {
        const ChildType kind = nodes[n].getChildMeta(slot);
        if (kind == ChildType::Empty) continue;
        ++children;
        if (kind == ChildType::Leaf) {
          ++figures.leaf_clusters;
          continue;
        }
        const unsigned child = nodes[n].internal_child_index(slot);
        if (child < nodes.size() && !reached[child]) {
          reached[child] = true;
          next.push_back(child);
        }
      }
      figures.max_children = std::max(figures.max_children, children);
    }
    level = std::move(next);
  }
  figures.leaf_clusters = std::min(figures.leaf_clusters, clusters);
  return figures;
}

}  // namespace

template <class T>
korvex::TreeFigures KorvexBackend<T>::tree_figures() const {
  korvex::TreeFigures figures;
  if (cluster_count() > 1) {
    CudaDeviceGuard guard(device);
    KORVEX_CUDA_CHECK(cudaEventSynchronize(build_finished));
    unsigned built = 0;
    KORVEX_CUDA_CHECK(cudaMemcpy(&built, node_count.get(), sizeof(unsigned), cudaMemcpyDeviceToHost));
    // A node count beyond the node arrays' capacity (C - 1) can only come from a failed build.
    std::vector<BVH8Node> host_nodes(std::min<std::size_t>(built, internal_node_count()));
    KORVEX_CUDA_CHECK(
        cudaMemcpy(host_nodes.data(), nodes.get(), host_nodes.size() * sizeof(BVH8Node), cudaMemcpyDeviceToHost));
    figures = count_tree_figures(host_nodes, cluster_count());
  } else {
    figures.leaf_clusters = cluster_count();  // none, or the one cluster that is the root
  }
  figures.primitives = count;
  return figures;
}

template <>
std::size_t KorvexBackend<Triangle>::boundary_edge_count() const {
  CudaDeviceGuard guard(device);
  const std::lock_guard<std::mutex> lock(exact_surface_mutex);
  return exact_surface_geometry().edge_count;
}

template <>
std::size_t KorvexBackend<PointNormal>::boundary_edge_count() const {
  throw std::runtime_error(
      "Boundary edges belong to a triangle surface (a soup or a mesh); this engine holds a point cloud.");
}
