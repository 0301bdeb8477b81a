// Building the boundary tree: median splits of the edges' midpoints, moments of each node's cap triangles,
// and ports merged up from the leaves (a vertex's imbalance in a node is the sum of its children's).
#include "boundary_tree.h"

#include <algorithm>
#include <optional>
#include <cmath>
#include <cstdint>
#include <utility>

#include "interrupt.h"

namespace {

/// A port during the build: its grid vertex (the key), coordinates and imbalance.
struct PortEntry {
  int key[3];
  BoundaryPort port;

  bool operator<(PortEntry const& other) const {
    return std::lexicographical_compare(key, key + 3, other.key, other.key + 3);
  }
  bool same_vertex(PortEntry const& other) const {
    return key[0] == other.key[0] && key[1] == other.key[1] && key[2] == other.key[2];
  }
};

/// Sorted entries with equal vertices combined and balanced ones dropped.
std::vector<PortEntry> combined(std::vector<PortEntry> entries) {
  std::sort(entries.begin(), entries.end());
  std::vector<PortEntry> out;
  for (PortEntry const& e : entries) {
    if (!out.empty() && out.back().same_vertex(e)) {
      out.back().port.net += e.port.net;
    } else {
      out.push_back(e);
    }
  }
  out.erase(std::remove_if(out.begin(), out.end(), [](PortEntry const& e) { return e.port.net == 0; }), out.end());
  return out;
}

/// Nodes of this many edges or more check for an interrupt request before they are built.
constexpr std::size_t kEdgesBetweenInterruptChecks = std::size_t{1} << 16;

double midpoint(BoundaryEdge const& e, int axis) { return 0.5 * (double(e.from[axis]) + double(e.to[axis])); }

/// Centre, radius and moments of the cap triangles of edges [begin, end).
void set_far_field(BoundaryNode& node, const BoundaryEdge* begin, const BoundaryEdge* end) {
  double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  for (const BoundaryEdge* e = begin; e != end; ++e) {
    for (int axis = 0; axis < 3; ++axis) {
      lo[axis] = std::min({lo[axis], double(e->from[axis]), double(e->to[axis])});
      hi[axis] = std::max({hi[axis], double(e->from[axis]), double(e->to[axis])});
    }
  }
  for (int axis = 0; axis < 3; ++axis) node.centre[axis] = 0.5 * (lo[axis] + hi[axis]);
  double radius_sq = 0.0;
  for (const BoundaryEdge* e = begin; e != end; ++e) {
    double a[3], b[3];
    for (int axis = 0; axis < 3; ++axis) {
      a[axis] = double(e->from[axis]) - node.centre[axis];
      b[axis] = double(e->to[axis]) - node.centre[axis];
    }
    radius_sq = std::max({radius_sq, a[0] * a[0] + a[1] * a[1] + a[2] * a[2], b[0] * b[0] + b[1] * b[1] + b[2] * b[2]});
    const double m = double(e->weight);
    // Vector area of (c, a, b), its centroid (c is the origin) and its second moments per unit area.
    const double n[3] = {0.5 * m * (a[1] * b[2] - a[2] * b[1]), 0.5 * m * (a[2] * b[0] - a[0] * b[2]),
                         0.5 * m * (a[0] * b[1] - a[1] * b[0])};
    const double s[3] = {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
    const int pairs[6][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}};
    node.area += std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (int i = 0; i < 3; ++i) {
      node.dipole[i] += n[i];
      for (int j = 0; j < 3; ++j) node.first[3 * i + j] += n[i] * s[j] / 3.0;
      for (int p = 0; p < 6; ++p) {
        const int j = pairs[p][0], k = pairs[p][1];
        node.second[6 * i + p] += n[i] * (a[j] * a[k] + b[j] * b[k] + s[j] * s[k]) / 12.0;
      }
    }
  }
  // Rounding of the squares and the root: a relative step keeps every endpoint inside.
  node.radius = std::sqrt(radius_sq) * (1.0 + 1e-12);
}

struct Builder {
  std::vector<BoundaryEdge>& edges;
  BoundaryTree& tree;

  /// Builds the node of edges [begin, end) and its subtree; returns its ports, or nothing when they are not
  /// kept (as many as its edges, or not known for a child).
  std::optional<std::vector<PortEntry>> build(std::size_t begin, std::size_t end) {
    if (end - begin >= kEdgesBetweenInterruptChecks) korvex::throw_if_interrupted();
    const std::size_t index = tree.nodes.size();
    tree.nodes.push_back(BoundaryNode{});
    set_far_field(tree.nodes[index], edges.data() + begin, edges.data() + end);
    std::optional<std::vector<PortEntry>> ports;
    if (end - begin <= kBoundaryLeafEdges) {
      ports.emplace();
      for (std::size_t e = begin; e < end; ++e) {
        BoundaryEdge const& edge = edges[e];
        ports->push_back({{edge.a[0], edge.a[1], edge.a[2]}, {{edge.from[0], edge.from[1], edge.from[2]}, edge.weight}});
        ports->push_back({{edge.b[0], edge.b[1], edge.b[2]}, {{edge.to[0], edge.to[1], edge.to[2]}, -edge.weight}});
      }
    } else {
      const std::size_t middle = begin + (end - begin) / 2;
      split_at(begin, middle, end);
      ports = build(begin, middle);
      const std::optional<std::vector<PortEntry>> right = build(middle, end);
      if (ports && right) {
        ports->insert(ports->end(), right->begin(), right->end());
      } else {
        ports.reset();
      }
    }
    if (ports) ports = combined(std::move(*ports));
    if (ports && ports->size() >= end - begin) ports.reset();
    BoundaryNode& node = tree.nodes[index];
    node.subtree_end = static_cast<unsigned>(tree.nodes.size());
    node.edge_begin = static_cast<unsigned>(begin);
    node.edge_end = static_cast<unsigned>(end);
    node.port_begin = static_cast<unsigned>(tree.ports.size());
    if (ports) {
      for (PortEntry const& p : *ports) tree.ports.push_back(p.port);
    }
    node.port_end = static_cast<unsigned>(tree.ports.size());
    node.has_far_field = ports ? 1u : 0u;
    return ports;
  }

  /// Puts the edges with the lower midpoints along the longest side of their box before `middle`.
  void split_at(std::size_t begin, std::size_t middle, std::size_t end) {
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (std::size_t e = begin; e < end; ++e) {
      for (int axis = 0; axis < 3; ++axis) {
        lo[axis] = std::min(lo[axis], midpoint(edges[e], axis));
        hi[axis] = std::max(hi[axis], midpoint(edges[e], axis));
      }
    }
    int axis = 0;
    for (int k = 1; k < 3; ++k) {
      if (hi[k] - lo[k] > hi[axis] - lo[axis]) axis = k;
    }
    std::nth_element(edges.begin() + std::ptrdiff_t(begin), edges.begin() + std::ptrdiff_t(middle),
                     edges.begin() + std::ptrdiff_t(end), [axis](BoundaryEdge const& x, BoundaryEdge const& y) {
                       return midpoint(x, axis) < midpoint(y, axis);
                     });
  }
};

}  // namespace

BoundaryTree build_boundary_tree(std::vector<BoundaryEdge> edges) {
  BoundaryTree tree;
  if (!edges.empty()) {
    Builder builder{edges, tree};
    builder.build(0, edges.size());
  }
  tree.edges = std::move(edges);
  return tree;
}
