// Building the fine level: the parts and the clusters' expansions from the primitives, on all cores, then the
// nodes' expansions from their children's, moved to each node's centre (the multipole-to-multipole step of the
// build, in float32), from the leaves up.
#include "fine_expansions.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cpu_host/host_parallel.h"
#include "kernels/bvh8_translation.h"
#include "kernels/leaf_cluster.h"

namespace korvex::cpu_engine {
namespace {

/// Clusters per chunk of the workers: each takes about a thousand operations a primitive.
constexpr std::size_t kClustersPerChunk = 16;

/// The weighted mean position of primitives [begin, end), by the tree's weights (areas for triangles); their
/// plain mean when the weights sum to zero.
template <class T>
Vec3 weighted_centre(TreeView<T> const& tree, unsigned begin, unsigned end) {
  double sum[3] = {0, 0, 0}, plain[3] = {0, 0, 0}, weight = 0;
  for (unsigned i = begin; i < end; ++i) {
    const T primitive = T::load(tree.geometry, i, tree.num_primitives);
    const Vec3 p = korvex::leaf_cluster::primitive_position(primitive);
    const double w = korvex::leaf_cluster::primitive_weight(primitive);
    const double c[3] = {p.x, p.y, p.z};
    for (int k = 0; k < 3; ++k) sum[k] += w * c[k], plain[k] += c[k];
    weight += w;
  }
  const double* s = weight > 0 ? sum : plain;
  const double d = weight > 0 ? weight : double(end - begin);
  return {float(s[0] / d), float(s[1] / d), float(s[2] / d)};
}

/// The expansion of primitives [begin, end) about `center`.
template <class T>
TailorCoefficients expansion_about(TreeView<T> const& tree, unsigned begin, unsigned end, Vec3 const& center) {
  double sum[kExpansionFloats] = {};
  for (unsigned i = begin; i < end; ++i) add_primitive_expansion(sum, T::load(tree.geometry, i, tree.num_primitives), center);
  return to_coefficients(sum);
}

template <class T>
ClusterParts cluster_parts(TreeView<T> const& tree, unsigned j) {
  ClusterParts parts{};
  for (unsigned p = 0; p < kPartsPerCluster; ++p) {
    const unsigned begin = std::min(j * kClusterSize + p * kPartSize, tree.num_primitives);
    const unsigned end = std::min(begin + kPartSize, tree.num_primitives);
    if (begin == end) {
      parts.radius[p] = std::numeric_limits<float>::infinity();
      continue;
    }
    const Vec3 c = weighted_centre(tree, begin, end);
    float radius = 0.0f;
    for (unsigned i = begin; i < end; ++i) {
      radius = std::max(radius, T::load(tree.geometry, i, tree.num_primitives).max_distance_to(c));
    }
    parts.x[p] = c.x, parts.y[p] = c.y, parts.z[p] = c.z;
    parts.radius[p] = std::nextafter(radius, std::numeric_limits<float>::infinity());
    const CompactExpansion e = compact_expansion(expansion_about(tree, begin, end, c));
    for (unsigned k = 0; k < CompactExpansion::kFloats; ++k) parts.at[k][p] = e.at[k];
  }
  return parts;
}

/// The nodes' expansions from the clusters' (`clusters`, about their centres), each written to `nodes` and, in
/// its parent's record, to `children`.
template <class T>
class NodeExpansions {
 public:
  NodeExpansions(TreeView<T> const& tree, std::vector<ChildSpheres> const& spheres,
                 std::vector<TailorCoefficients> const& clusters, FineExpansions& out)
      : tree_(tree), spheres_(spheres), clusters_(clusters), out_(out) {}

  /// Node n's expansion about its centre; fills the records of n and of the nodes below.
  TailorCoefficients of(unsigned n) {
    ChildSpheres const& c = spheres_[n];
    ChildExpansions& record = out_.children[n];
    record = ChildExpansions{};
    TailorCoefficients sum{};
    const Vec3 center = tree_.nodes[n].center_of_mass;
    for (unsigned slot = 0; slot < kBvh8Slots; ++slot) {
      const unsigned bit = 1u << slot;
      if (((c.leaves | c.internals) & bit) == 0) continue;
      const TailorCoefficients child = (c.leaves & bit) != 0 ? clusters_[c.index[slot]] : of(c.index[slot]);
      const CompactExpansion compact = compact_expansion(child);
      for (unsigned k = 0; k < CompactExpansion::kFloats; ++k) record.at[k][slot] = compact.at[k];
      korvex::bvh8_translation::add_translated(sum, child, Vec3{c.x[slot], c.y[slot], c.z[slot]} - center);
    }
    out_.nodes[n] = compact_expansion(sum);
    return sum;
  }

 private:
  TreeView<T> const& tree_;
  std::vector<ChildSpheres> const& spheres_;
  std::vector<TailorCoefficients> const& clusters_;
  FineExpansions& out_;
};

}  // namespace

template <class T>
FineExpansions build_fine_expansions(TreeView<T> const& tree, std::vector<ChildSpheres> const& spheres) {
  FineExpansions fine;
  if (spheres.empty()) return fine;
  const unsigned clusters = cluster_count(tree.num_primitives);
  fine.parts.resize(clusters);
  std::vector<TailorCoefficients> cluster_expansions(clusters);
  for_each_chunk(
      clusters,
      [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t j = begin; j < end; ++j) {
          const unsigned first = unsigned(j) * kClusterSize;
          const unsigned last = std::min(first + kClusterSize, tree.num_primitives);
          fine.parts[j] = cluster_parts(tree, unsigned(j));
          cluster_expansions[j] = expansion_about(tree, first, last, tree.leaf_aabbs[j].center_of_mass);
        }
      },
      kClustersPerChunk);
  fine.children.resize(spheres.size());
  fine.nodes.resize(spheres.size());
  NodeExpansions<T>(tree, spheres, cluster_expansions, fine).of(0);
  fine.clusters.resize(clusters);
  for (unsigned j = 0; j < clusters; ++j) fine.clusters[j] = compact_expansion(cluster_expansions[j]);
  return fine;
}

template FineExpansions build_fine_expansions(TreeView<Triangle> const&, std::vector<ChildSpheres> const&);
template FineExpansions build_fine_expansions(TreeView<PointNormal> const&, std::vector<ChildSpheres> const&);

}  // namespace korvex::cpu_engine
