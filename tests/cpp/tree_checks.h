#pragma once
// Test support for the tree build: a host copy of a built backend, and the invariants every built tree must
// satisfy, checked against float64 recomputations from the sorted primitives.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "aabb.h"
#include "backend_test_access.h"
#include "bvh8.h"
#include "geometry.h"
#include "korvex_cuda.h"
#include "reference/device_copy.h"
#include "reference/winding_reference.h"
#include "tailor_coefficients.h"

namespace tree_checks {

template <class T>
std::vector<T> download(const T* device, std::size_t count) {
  std::vector<T> host(count);
  if (count > 0) {
    EXPECT_EQ(cudaMemcpy(host.data(), device, count * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  }
  return host;
}

/// Rows of fixed-size arrays (vertices, index triples) as one flat vector.
template <class Row>
std::vector<typename Row::value_type> flatten(const std::vector<Row>& rows) {
  std::vector<typename Row::value_type> flat;
  for (const Row& row : rows) flat.insert(flat.end(), row.begin(), row.end());
  return flat;
}

/// Everything a build leaves in a backend, copied to the host.
struct HostTree {
  std::size_t count = 0;
  std::size_t components = 0;  // floats per primitive: 9 (triangles) or 6 (points)
  unsigned clusters = 0;
  unsigned node_count = 0;
  std::vector<unsigned> sorted_indices;
  std::vector<float> geometry;  // component k of sorted primitive i at k·count + i
  std::vector<AABB> aabbs;
  std::vector<BVH8Node> nodes;
  std::vector<LeafPointers> leaf_pointers;
  std::vector<TailorCoefficientsF16> internal_coefficients;
  std::vector<TailorCoefficientsF16> leaf_coefficients;

  /// Sorted primitive i as a row of `components` floats.
  std::vector<float> row(std::size_t i) const {
    std::vector<float> values(components);
    for (std::size_t k = 0; k < components; ++k) values[k] = geometry[k * count + i];
    return values;
  }
};

template <class T>
HostTree download_tree(const KorvexBackend<T>& backend) {
  using Access = KorvexBackendTestAccess;
  EXPECT_EQ(cudaStreamSynchronize(Access::stream(backend)), cudaSuccess);
  const TreeView<T> view = backend.tree_view();
  HostTree tree;
  tree.count = backend.point_count();
  tree.components = sizeof(T) / sizeof(float);
  tree.clusters = static_cast<unsigned>(Access::cluster_count(backend));
  if (tree.count == 0) return tree;
  tree.node_count = download(Access::node_count(backend).get(), 1)[0];
  tree.sorted_indices = download(Access::sorted_indices(backend).get(), tree.count);
  tree.geometry = download(view.geometry.data, tree.count * tree.components);
  tree.aabbs = download(Access::aabbs(backend).get(), 2 * std::size_t(tree.clusters) - 1);
  tree.nodes = download(view.nodes, tree.node_count);
  tree.leaf_pointers = download(view.leaf_pointers, tree.node_count);
  tree.internal_coefficients = download(view.internal_coefficients, tree.node_count);
  tree.leaf_coefficients = download(view.leaf_coefficients, tree.clusters);
  return tree;
}

/// Builds from N x 9 triangle floats or N x 6 point floats (position, normal) in host memory.
inline std::unique_ptr<KorvexBackend<Triangle>> build_triangles(const std::vector<float>& rows) {
  const reference::DeviceCopy<float> device_rows(rows);
  return KorvexBackend<Triangle>::CreateFromTriangles(device_rows.get(), rows.size() / 9, 0);
}

inline std::unique_ptr<KorvexBackend<PointNormal>> build_points(const std::vector<float>& rows) {
  const std::size_t n = rows.size() / 6;
  std::vector<float> positions(3 * n), normals(3 * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (int k = 0; k < 3; ++k) {
      positions[3 * i + k] = rows[6 * i + k];
      normals[3 * i + k] = rows[6 * i + 3 + k];
    }
  }
  const reference::DeviceCopy<float> device_positions(positions), device_normals(normals);
  return KorvexBackend<PointNormal>::CreateFromPoints(device_positions.get(), device_normals.get(), n, 0);
}

/// The leaf clusters below each node (a contiguous range [first, last]), found bottom-up.
inline std::vector<std::pair<unsigned, unsigned>> node_cluster_ranges(const HostTree& tree) {
  std::vector<std::pair<unsigned, unsigned>> ranges(tree.node_count, {~0u, 0u});
  for (unsigned n = tree.node_count; n-- > 0;) {
    const BVH8Node& node = tree.nodes[n];
    for (unsigned s = 0; s < 8; ++s) {
      std::pair<unsigned, unsigned> child;
      if (node.getChildMeta(s) == ChildType::Leaf) {
        const unsigned cluster = tree.leaf_pointers[n].leaf_index[s];
        child = {cluster, cluster};
      } else if (node.getChildMeta(s) == ChildType::Internal) {
        const unsigned c = node.internal_child_index(s);
        if (c <= n || c >= tree.node_count) continue;  // reported by expect_valid_structure
        child = ranges[c];
      } else {
        continue;
      }
      ranges[n] = {std::min(ranges[n].first, child.first), std::max(ranges[n].second, child.second)};
    }
  }
  return ranges;
}

/// The 8-wide tree is well formed: every cluster in exactly one leaf slot, every node but the root in exactly
/// one internal slot of a node of the level above, levels in index order, 2 to 8 children in the low slots,
/// every node covering a contiguous cluster range.
inline void expect_valid_structure(const HostTree& tree, const std::string& label) {
  SCOPED_TRACE(label);
  if (tree.clusters <= 1) {
    EXPECT_EQ(tree.node_count, 0u);
    return;
  }
  ASSERT_GE(tree.node_count, 1u);
  ASSERT_LE(tree.node_count, tree.clusters - 1);
  std::vector<unsigned> cluster_holders(tree.clusters, 0), node_holders(tree.node_count, 0);
  std::vector<unsigned> depth(tree.node_count, 0);
  unsigned cluster_slots = 0;
  for (unsigned n = 0; n < tree.node_count; ++n) {
    const BVH8Node& node = tree.nodes[n];
    unsigned occupied = 0;
    for (unsigned s = 0; s < 8; ++s) {
      const ChildType kind = node.getChildMeta(s);
      ASSERT_NE(static_cast<unsigned>(kind), 3u) << "node " << n;
      if (kind == ChildType::Empty) {
        EXPECT_EQ(tree.leaf_pointers[n].leaf_index[s], NO_INDEX) << "node " << n << " slot " << s;
        continue;
      }
      ASSERT_EQ(occupied, s) << "node " << n << ": occupied slots must be the lowest ones";
      ++occupied;
      if (kind == ChildType::Leaf) {
        const unsigned cluster = tree.leaf_pointers[n].leaf_index[s];
        ASSERT_LT(cluster, tree.clusters) << "node " << n << " slot " << s;
        ++cluster_holders[cluster];
        ++cluster_slots;
      } else {
        EXPECT_EQ(tree.leaf_pointers[n].leaf_index[s], NO_INDEX) << "node " << n << " slot " << s;
        const unsigned c = node.internal_child_index(s);
        ASSERT_GT(c, n) << "node " << n << " slot " << s;
        ASSERT_LT(c, tree.node_count) << "node " << n << " slot " << s;
        ++node_holders[c];
        depth[c] = depth[n] + 1;
      }
    }
    EXPECT_GE(occupied, 2u) << "node " << n;
  }
  EXPECT_EQ(node_holders[0], 0u) << "the root is nobody's child";
  for (unsigned n = 1; n < tree.node_count; ++n) {
    EXPECT_EQ(node_holders[n], 1u) << "node " << n;
    EXPECT_GE(depth[n], depth[n - 1]) << "levels out of order at node " << n;
  }
  EXPECT_EQ(cluster_slots, tree.clusters);
  for (unsigned j = 0; j < tree.clusters; ++j) EXPECT_EQ(cluster_holders[j], 1u) << "cluster " << j;

  const auto ranges = node_cluster_ranges(tree);
  EXPECT_EQ(ranges[0], std::make_pair(0u, tree.clusters - 1));
  std::vector<unsigned> clusters_below(tree.node_count, 0);
  for (unsigned n = tree.node_count; n-- > 0;) {
    for (unsigned s = 0; s < 8; ++s) {
      const ChildType kind = tree.nodes[n].getChildMeta(s);
      if (kind == ChildType::Leaf) ++clusters_below[n];
      if (kind == ChildType::Internal) clusters_below[n] += clusters_below[tree.nodes[n].internal_child_index(s)];
    }
    EXPECT_EQ(clusters_below[n], ranges[n].second - ranges[n].first + 1) << "node " << n << " is not contiguous";
  }
}

/// Sorted primitive positions of clusters first..last.
inline std::pair<std::size_t, std::size_t> primitive_range(const HostTree& tree, unsigned first, unsigned last) {
  return {32 * std::size_t(first), std::min(tree.count, 32 * std::size_t(last) + 32)};
}

template <class T>
T primitive(const HostTree& tree, std::size_t i) {
  const SoAView<T> view{tree.geometry.data(), tree.count};
  return T::load(view, static_cast<unsigned>(i), static_cast<unsigned>(tree.count));
}

/// The stored radius is the largest float distance from the centre to a primitive of [begin, end), rounded to
/// the nearest binary16: never below it by more than that rounding, nor above it. A node whose stored expansion
/// would not evaluate faithfully (overflow, or precision lost to binary16 underflow) has an infinite radius
/// instead, so that it is never approximated. The build judges the float radius or its binary16 rounding.
template <class T>
void expect_radius_bounds(const HostTree& tree, float stored, Vec3 center, std::size_t begin, std::size_t end,
                          TailorCoefficientsF16 const& expansion, const std::string& label) {
  float largest = 0.0f;
  for (std::size_t i = begin; i < end; ++i) largest = std::max(largest, primitive<T>(tree, i).max_distance_to(center));
  const TailorCoefficients widened = TailorCoefficients::from_f16(expansion);
  const float rounded = __half2float(__float2half_rn(largest));
  const bool faithful = evaluates_faithfully(widened, largest),
             faithful_rounded = evaluates_faithfully(widened, rounded);
  if (!faithful && !faithful_rounded) {
    EXPECT_TRUE(std::isinf(stored)) << label << ": an expansion that cannot be evaluated must never be approximated";
    return;
  }
  if (std::isinf(stored)) {
    EXPECT_TRUE(largest >= 65504.0f || !faithful || !faithful_rounded) << label;
    return;
  }
  EXPECT_GE(stored, largest * (1.0f - 0x1p-11f)) << label;
  EXPECT_LE(stored, largest * (1.0f + 0x1p-11f)) << label;
}

template <class T>
void expect_radii_bound_primitives(const HostTree& tree, const std::string& label) {
  SCOPED_TRACE(label);
  for (unsigned j = 0; j < tree.clusters; ++j) {
    const AABB& box = tree.aabbs[tree.clusters - 1 + j];
    const auto [begin, end] = primitive_range(tree, j, j);
    expect_radius_bounds<T>(tree, __half2float(box.radius), box.center_of_mass, begin, end,
                            tree.leaf_coefficients[j], "cluster " + std::to_string(j));
  }
  const auto ranges = node_cluster_ranges(tree);
  for (unsigned n = 0; n < tree.node_count; ++n) {
    const auto [begin, end] = primitive_range(tree, ranges[n].first, ranges[n].second);
    expect_radius_bounds<T>(tree, __half2float(tree.nodes[n].radius), tree.nodes[n].center_of_mass, begin, end,
                            tree.internal_coefficients[n], "node " + std::to_string(n));
  }
}

/// Float64 moments of the sorted primitives [begin, end) about `center`, and the scale R^order · Σ|ν| of each
/// order (R the largest distance to the centre) that bounds every term entering them.
struct ReferenceMoments {
  reference::Moments moments;
  std::array<double, 3> scale{};
};

inline ReferenceMoments reference_moments(const HostTree& tree, std::size_t begin, std::size_t end, Vec3 center) {
  std::vector<float> rows;
  double area = 0.0, radius = 0.0;
  const reference::Vec c{center.x, center.y, center.z};
  for (std::size_t i = begin; i < end; ++i) {
    const std::vector<float> values = tree.row(i);
    rows.insert(rows.end(), values.begin(), values.end());
    if (tree.components == 9) {
      const reference::Vec p0 = reference::row(&values[0]), p1 = reference::row(&values[3]),
                           p2 = reference::row(&values[6]);
      area += 0.5 * reference::norm(reference::cross(reference::sub(p1, p0), reference::sub(p2, p0)));
      for (const auto& p : {p0, p1, p2}) radius = std::max(radius, reference::norm(reference::sub(p, c)));
    } else {
      area += reference::norm(reference::row(&values[3]));
      radius = std::max(radius, reference::norm(reference::sub(reference::row(&values[0]), c)));
    }
  }
  ReferenceMoments result;
  result.moments = tree.components == 9 ? reference::triangle_moments(rows, c) : reference::point_moments(rows, c);
  result.scale = {area, radius * area, radius * radius * area};
  return result;
}

/// A stored expansion equals the float64 moments up to its storage rounding (binary16 for orders 0 and 1,
/// bfloat16 for order 2) and a small multiple of the rounding that its summands carried.
inline void expect_moments_match(const TailorCoefficientsF16& stored, const ReferenceMoments& expected,
                                 const std::string& label) {
  const TailorCoefficients widened = TailorCoefficients::from_f16(stored);
  const double storage[3] = {0x1p-11, 0x1p-11, 0x1p-8};
  const double summands[3] = {0x1p-8, 0x1p-8, 0x1p-5};
  auto check = [&](int order, double value, double reference_value, int index) {
    const double tolerance =
        storage[order] * std::abs(reference_value) + summands[order] * expected.scale[order] + 1e-30;
    if (std::isinf(value)) {  // beyond binary16 range: the storage form itself overflows
      EXPECT_GE(std::abs(reference_value) + tolerance, 65504.0)
          << label << ": order " << order << " component " << index;
      EXPECT_EQ(std::signbit(value), std::signbit(reference_value))
          << label << ": order " << order << " component " << index;
      return;
    }
    EXPECT_NEAR(value, reference_value, tolerance) << label << ": order " << order << " component " << index;
  };
  const float zero[3] = {widened.zero_order.x, widened.zero_order.y, widened.zero_order.z};
  for (int k = 0; k < 3; ++k) check(0, zero[k], expected.moments.zero[k], k);
  for (int k = 0; k < 9; ++k) check(1, widened.first_order.m[k], expected.moments.first[k], k);
  for (int k = 0; k < 18; ++k) check(2, widened.second_order.m[k], expected.moments.second[k], k);
}

inline void expect_expansions_match_moments(const HostTree& tree, const std::string& label) {
  SCOPED_TRACE(label);
  for (unsigned j = 0; j < tree.clusters; ++j) {
    const auto [begin, end] = primitive_range(tree, j, j);
    const Vec3 center = tree.aabbs[tree.clusters - 1 + j].center_of_mass;
    expect_moments_match(tree.leaf_coefficients[j], reference_moments(tree, begin, end, center),
                         "cluster " + std::to_string(j));
  }
  const auto ranges = node_cluster_ranges(tree);
  for (unsigned n = 0; n < tree.node_count; ++n) {
    const auto [begin, end] = primitive_range(tree, ranges[n].first, ranges[n].second);
    expect_moments_match(tree.internal_coefficients[n],
                         reference_moments(tree, begin, end, tree.nodes[n].center_of_mass),
                         "node " + std::to_string(n));
  }
}

/// The 60 meaningful bytes of a stored expansion (the padding is never written).
inline std::vector<unsigned char> expansion_bytes(const TailorCoefficientsF16& record) {
  std::vector<unsigned char> bytes(60);
  std::memcpy(bytes.data(), &record, bytes.size());
  return bytes;
}

/// Each node's content by the cluster range it covers: node indices within a level vary from build to build,
/// the nodes themselves must not. child_base is left out (it is an index).
struct CanonicalNode {
  std::vector<unsigned char> box;  // bounds, centre, radius, child kinds
  std::array<unsigned, 8> leaf_index;
  std::vector<unsigned char> expansion;
  friend bool operator==(const CanonicalNode&, const CanonicalNode&) = default;
};

inline std::map<std::pair<unsigned, unsigned>, CanonicalNode> canonical_nodes(const HostTree& tree) {
  std::map<std::pair<unsigned, unsigned>, CanonicalNode> result;
  const auto ranges = node_cluster_ranges(tree);
  for (unsigned n = 0; n < tree.node_count; ++n) {
    CanonicalNode node;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&tree.nodes[n]);
    node.box.assign(bytes + sizeof(unsigned), bytes + sizeof(BVH8Node));
    std::copy(std::begin(tree.leaf_pointers[n].leaf_index), std::end(tree.leaf_pointers[n].leaf_index),
              node.leaf_index.begin());
    node.expansion = expansion_bytes(tree.internal_coefficients[n]);
    result[ranges[n]] = node;
  }
  return result;
}

/// Two builds describe the same tree, bit for bit.
inline void expect_identical_trees(const HostTree& a, const HostTree& b, const std::string& label) {
  SCOPED_TRACE(label);
  EXPECT_EQ(a.sorted_indices, b.sorted_indices);
  EXPECT_EQ(a.geometry.size(), b.geometry.size());
  EXPECT_EQ(std::memcmp(a.geometry.data(), b.geometry.data(), a.geometry.size() * sizeof(float)), 0);
  ASSERT_EQ(a.aabbs.size(), b.aabbs.size());
  for (std::size_t i = 0; i < a.aabbs.size(); ++i) {  // internal binary boxes carry no radius
    const std::size_t bytes = i + 1 < a.clusters ? offsetof(AABB, radius) : offsetof(AABB, radius) + 2;
    EXPECT_EQ(std::memcmp(&a.aabbs[i], &b.aabbs[i], bytes), 0) << "box " << i;
  }
  ASSERT_EQ(a.leaf_coefficients.size(), b.leaf_coefficients.size());
  for (std::size_t j = 0; j < a.leaf_coefficients.size(); ++j) {
    EXPECT_EQ(expansion_bytes(a.leaf_coefficients[j]), expansion_bytes(b.leaf_coefficients[j])) << "cluster " << j;
  }
  EXPECT_EQ(a.node_count, b.node_count);
  EXPECT_TRUE(canonical_nodes(a) == canonical_nodes(b));
}

}  // namespace tree_checks
