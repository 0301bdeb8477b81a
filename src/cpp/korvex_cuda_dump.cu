// KorvexBackend<T>::dump: the built tree as a Graphviz DOT graph. Every BVH8 node and every leaf cluster is a
// graph node labelled with an HTML-like table (centre of mass, box, Taylor coefficients, and for leaves the
// primitives); child slots are edges. The tree is copied to the host whole, then walked breadth-first. Every
// position, box and moment is printed in the user's units, mapped back from the build's frame.
#include <cuda_runtime.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <queue>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvex_cuda.h"
#include "tensor3.h"
#include "tree_shape.h"
#include "utils.h"

namespace {

using Field = std::variant<std::uint64_t, float, std::string_view>;

// Appends `field` as the placeholder `format` (the text between the braces) asks: "" for an integer in decimal
// or a text as it is, ":.Nf" for a float in fixed notation with N decimals (std::format's rules).
void append_field(std::string& out, std::string_view format, Field const& field) {
  if (auto const* text = std::get_if<std::string_view>(&field)) {
    out += *text;
    return;
  }
  char digits[64];
  std::to_chars_result written;
  if (format.empty()) {
    written = std::to_chars(digits, digits + sizeof(digits), std::get<std::uint64_t>(field));
  } else {
    const int decimals = format[2] - '0';
    written =
        std::to_chars(digits, digits + sizeof(digits), std::get<float>(field), std::chars_format::fixed, decimals);
  }
  out.append(digits, written.ptr);
}

// Appends `pattern` with its placeholders ("{}", "{:.4f}", ...) replaced by `fields` in order.
void append(std::string& out, std::string_view pattern, std::initializer_list<Field> fields) {
  const Field* field = fields.begin();
  std::size_t start = 0;
  for (std::size_t open = pattern.find('{'); open != std::string_view::npos; open = pattern.find('{', start)) {
    const std::size_t close = pattern.find('}', open);
    out.append(pattern.substr(start, open - start));
    append_field(out, pattern.substr(open + 1, close - open - 1), *field++);
    start = close + 1;
  }
  out.append(pattern.substr(start));
}

// `n` records copied from the device with a blocking copy into a zero-filled host array; a failed copy is
// reported and leaves the zeros.
template <class Record>
std::vector<Record> copy_to_host(const Record* device_records, std::size_t n) {
  std::vector<Record> host(n);
  if (n > 0) {
    KORVEX_CUDA_CHECK(cudaMemcpy(host.data(), device_records, n * sizeof(Record), cudaMemcpyDeviceToHost));
  }
  return host;
}

constexpr std::string_view kLeafTable =
    "    <TABLE BORDER=\"0\" CELLBORDER=\"1\" CELLSPACING=\"0\" CELLPADDING=\"4\" BGCOLOR=\"#eaffea\">\n";
constexpr std::string_view kNodeTable =
    "    <TABLE BORDER=\"0\" CELLBORDER=\"1\" CELLSPACING=\"0\" CELLPADDING=\"4\" BGCOLOR=\"#f0faff\">\n";
constexpr std::string_view kTableEnd = "    </TABLE>>];\n";
constexpr std::string_view kRow = "        <TD>{:.4f}</TD><TD>{:.4f}</TD><TD>{:.4f}</TD></TR>\n";
constexpr std::string_view kNextRow = "      <TR>\n";
constexpr std::string_view kLeafCenter =
    "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#c8e6c9\"><I>CoM: ({:.4f}, {:.4f}, {:.4f})</I></TD></TR>\n";
constexpr std::string_view kWideBox =
    "      <TR><TD COLSPAN=\"4\"><FONT POINT-SIZE=\"9\">AABB Min: ({:.3f}, {:.3f}, {:.3f})<BR/>AABB Max: ({:.3f}, "
    "{:.3f}, {:.3f})</FONT></TD></TR>\n";
constexpr std::string_view kRootPrimitiveRow =
    "      <TR><TD>P{}</TD><TD COLSPAN=\"3\" ALIGN=\"LEFT\"><FONT POINT-SIZE=\"9\">{}</FONT></TD></TR>\n";
constexpr std::string_view kLeafPrimitiveRow =
    "      <TR><TD>P{}</TD><TD COLSPAN=\"3\" ALIGN=\"LEFT\"><FONT POINT-SIZE=\"8\">{}</FONT></TD></TR>\n";

void append_vec3(std::string& out, std::string_view pattern, Vec3 const& c) { append(out, pattern, {c.x, c.y, c.z}); }

void append_box(std::string& out, std::string_view pattern, Vec3 const& lo, Vec3 const& hi) {
  append(out, pattern, {lo.x, lo.y, lo.z, hi.x, hi.y, hi.z});
}

// Three rows of three values, row r holding value(r, 0..2); the caller has opened the first row.
template <class Value>
void append_rows(std::string& out, Value value) {
  for (unsigned r = 0; r < 3; ++r) {
    if (r > 0) out += kNextRow;
    append(out, kRow, {value(r, 0), value(r, 1), value(r, 2)});
  }
}

// The host copy of a built tree and the text of its parts. N = count, C = cluster_count(N) clusters.
template <class T>
class TreeText {
 public:
  static constexpr std::size_t kComponents = sizeof(T) / sizeof(float);

  TreeText(TreeView<T> const& tree, Frame const& frame)
      : tree_(tree),
        frame_(frame),
        count_(tree.num_primitives),
        clusters_(korvex::cluster_count(count_)),
        primitives_(copy_to_host(tree.geometry.data, kComponents * count_)) {
    if (!frame_.is_identity()) primitives_to_user_units();
  }

  // The single cluster of N <= kClusterSize primitives, which is the root.
  void append_root_leaf(std::string& out) const {
    const AABB box = copy_to_host(tree_.leaf_aabbs, 1)[0];
    out += "  L0 [shape=none, label=<\n";
    out += kLeafTable;
    out +=
        "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#4CAF50\"><B><FONT COLOR=\"white\">LEAF 0 (Root Leaf)</FONT></B>"
        "</TD></TR>\n";
    append_vec3(out, kLeafCenter, user_point(box.center_of_mass));
    append_box(out, kWideBox, user_corner(box.bounds_min), user_corner(box.bounds_max));
    for (std::uint64_t i = 0; i < count_; ++i) append(out, kRootPrimitiveRow, {i, primitive_text(i)});
    out += "    </TABLE>>];\n}\n";
  }

  // Every node of the built_nodes breadth-first from the root, each followed by its leaves, empty slots and edges.
  void append_tree(std::string& out, std::size_t built_nodes) {
    // A node count beyond the node arrays' capacity (C - 1) can only come from a failed build or copy.
    const std::size_t node_total = std::min<std::size_t>(built_nodes, clusters_ - 1);
    nodes_ = copy_to_host(tree_.nodes, node_total);
    leaf_boxes_ = copy_to_host(tree_.leaf_aabbs, clusters_);
    leaf_pointers_ = copy_to_host(tree_.leaf_pointers, node_total);
    leaf_coefficients_ = copy_to_host(tree_.leaf_coefficients, clusters_);
    node_coefficients_ = copy_to_host(tree_.internal_coefficients, node_total);
    walk_breadth_first(out);
    out += "}\n";
  }

 private:
  void walk_breadth_first(std::string& out) {
    if (nodes_.empty()) return;
    // Only indices inside the copied arrays are followed, each node once, so an inconsistent tree read back
    // after a failed build still ends.
    std::vector<bool> queued(nodes_.size(), false);
    std::queue<std::uint64_t> pending;
    pending.push(0);
    queued[0] = true;
    std::uint64_t empty_slots = 0;
    while (!pending.empty()) {
      const std::uint64_t n = pending.front();
      pending.pop();
      append_node(out, n);
      BVH8Node const& node = nodes_[n];
      std::uint64_t internal_seen = 0;
      for (unsigned slot = 0; slot < kBvh8Slots; ++slot) {
        const std::uint64_t label = slot;
        switch (node.getChildMeta(slot)) {
          case ChildType::Internal: {
            const std::uint64_t child = std::uint64_t{node.child_base} + internal_seen++;
            if (child >= nodes_.size() || queued[child]) break;
            queued[child] = true;
            pending.push(child);
            append(out, "  N{} -> N{} [label=\"{}\", weight=3];\n", {n, child, label});
            break;
          }
          case ChildType::Leaf: {
            const std::uint64_t leaf = leaf_pointers_[n].leaf_index[slot];
            if (leaf >= clusters_) break;
            append_leaf(out, leaf);
            append(out, "  N{} -> L{} [label=\"{}\", color=\"#4CAF50\", penwidth=2];\n", {n, leaf, label});
            break;
          }
          case ChildType::Empty:
            append(out, "  E{} [label=\"\", shape=point, color=gray];\n", {empty_slots});
            append(out, "  N{} -> E{} [style=dotted, color=gray, arrowhead=none];\n", {n, empty_slots});
            ++empty_slots;
            break;
          default:  // the kind value 3 is never written and shows nothing
            break;
        }
      }
    }
  }

  void append_node(std::string& out, std::uint64_t n) const {
    BVH8Node const& node = nodes_[n];
    const TailorCoefficients c = user_moments(TailorCoefficients::from_f16(node_coefficients_[n]));
    append(out, "  N{} [shape=none, label=<\n", {n});
    out += kNodeTable;
    append(out,
           "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#2196F3\"><B><FONT COLOR=\"white\">NODE {}</FONT></B></TD>"
           "</TR>\n",
           {n});
    append_vec3(out, "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#bbdefb\"><I>CoM: ({:.4f}, {:.4f}, {:.4f})</I></TD></TR>\n",
                user_point(node.center_of_mass));
    append_box(out, kWideBox, user_corner(node.bounds_min), user_corner(node.bounds_max));
    append_vec3(out,
                "      <TR><TD BGCOLOR=\"#bbdefb\"><B>Zero Order</B></TD><TD>{:.4f}</TD><TD>{:.4f}</TD><TD>{:.4f}</TD>"
                "</TR>\n",
                c.zero_order);
    out += "      <TR><TD ROWSPAN=\"3\" BGCOLOR=\"#bbdefb\"><B>1st Order</B></TD>\n";
    append_rows(out, [&](unsigned r, unsigned k) { return c.first_order.m[3 * r + k]; });
    out += "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#bbdefb\"><B>2nd Order</B></TD></TR>\n";
    for (std::uint64_t s = 0; s < 3; ++s) {
      append(out, "      <TR><TD ROWSPAN=\"3\">Slice {}</TD>\n", {s});
      append_rows(out, [&](unsigned r, unsigned k) {
        return c.second_order.m[3 * offset_pair_index(static_cast<unsigned>(s), r) + k];
      });
    }
    out += kTableEnd;
  }

  void append_leaf(std::string& out, std::uint64_t leaf) const {
    AABB const& box = leaf_boxes_[leaf];
    const TailorCoefficients stored = user_moments(TailorCoefficients::from_f16(leaf_coefficients_[leaf]));
    append(out, "  L{} [shape=none, label=<\n", {leaf});
    out += kLeafTable;
    append(out,
           "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#4CAF50\"><B><FONT COLOR=\"white\">LEAF {}</FONT></B></TD>"
           "</TR>\n",
           {leaf});
    append_vec3(out, kLeafCenter, user_point(box.center_of_mass));
    append_box(
        out,
        "      <TR><TD COLSPAN=\"4\"><FONT POINT-SIZE=\"9\" COLOR=\"#333333\">AABB Min: ({:.2f}, {:.2f}, {:.2f}) "
        "Max: ({:.2f}, {:.2f}, {:.2f})</FONT></TD></TR>\n",
        user_corner(box.bounds_min), user_corner(box.bounds_max));
    append_vec3(out,
                "      <TR><TD BGCOLOR=\"#c8e6c9\"><B>Zero Order</B></TD><TD>{:.4f}</TD><TD>{:.4f}</TD><TD>{:.4f}</TD>"
                "</TR>\n",
                stored.zero_order);
    out += "      <TR><TD ROWSPAN=\"3\" BGCOLOR=\"#c8e6c9\"><B>1st Order</B></TD>\n";
    append_rows(out, [&](unsigned r, unsigned k) { return stored.first_order.m[3 * r + k]; });
    append(out, "      <TR><TD COLSPAN=\"4\" BGCOLOR=\"#c8e6c9\"><I>Geometry (Max {} Packets)</I></TD></TR>\n",
           {std::uint64_t{korvex::kClusterSize}});
    const std::uint64_t first = std::uint64_t{korvex::kClusterSize} * leaf;
    for (std::uint64_t j = 0; j < korvex::kClusterSize && first + j < count_; ++j) {
      append(out, kLeafPrimitiveRow, {j, primitive_text(first + j)});
    }
    out += kTableEnd;
  }

  // ---- the build's frame back to user units (nothing is touched in the identity frame) ----

  Vec3 user_point(Vec3 const& p) const { return frame_.is_identity() ? p : frame_.point_to_user(p); }
  Vec3 user_corner(Vec3_f16 const& corner) const { return user_point(Vec3::from_f16(corner)); }

  // Order k of an expansion is an area times a length to the power k.
  TailorCoefficients user_moments(TailorCoefficients c) const {
    if (frame_.is_identity()) return c;
    float* values[3] = {&c.zero_order.x, &c.zero_order.y, &c.zero_order.z};
    for (float* v : values) *v = frame_.moment_to_user(*v, 0);
    for (float& v : c.first_order.m) v = frame_.moment_to_user(v, 1);
    for (float& v : c.second_order.m) v = frame_.moment_to_user(v, 2);
    return c;
  }

  // Positions (every component of a triangle, the first three of a point) and scaled normals, in place.
  void primitives_to_user_units() {
    for (std::uint64_t i = 0; i < count_; ++i) {
      for (std::size_t k = 0; k < kComponents; k += 3) {
        float* x = &primitives_[k * count_ + i];
        float* y = &primitives_[(k + 1) * count_ + i];
        float* z = &primitives_[(k + 2) * count_ + i];
        const bool normal = kComponents == 6 && k == 3;
        const Vec3 user =
            normal ? Vec3{frame_.moment_to_user(*x, 0), frame_.moment_to_user(*y, 0), frame_.moment_to_user(*z, 0)}
                   : frame_.point_to_user({*x, *y, *z});
        *x = user.x, *y = user.y, *z = user.z;
      }
    }
  }

  // Component k of sorted primitive i is element k * N + i.
  std::string primitive_text(std::uint64_t i) const {
    float v[kComponents];
    for (std::size_t k = 0; k < kComponents; ++k) v[k] = primitives_[k * count_ + i];
    std::string text;
    if constexpr (kComponents == 9) {
      append(text, "v0:({:.2f}, {:.2f}, {:.2f}) | v1:({:.2f}, {:.2f}, {:.2f}) | v2:({:.2f}, {:.2f}, {:.2f})",
             {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]});
    } else {
      append(text, "Pos:({:.2f}, {:.2f}, {:.2f}) | Norm:({:.2f}, {:.2f}, {:.2f})",
             {v[0], v[1], v[2], v[3], v[4], v[5]});
    }
    return text;
  }

  TreeView<T> tree_;
  Frame frame_;
  std::uint64_t count_;
  std::uint64_t clusters_;
  std::vector<float> primitives_;
  std::vector<BVH8Node> nodes_;
  std::vector<AABB> leaf_boxes_;
  std::vector<LeafPointers> leaf_pointers_;
  std::vector<TailorCoefficientsF16> leaf_coefficients_;
  std::vector<TailorCoefficientsF16> node_coefficients_;
};

}  // namespace

template <class T>
std::string KorvexBackend<T>::dump() const {
  if (count == 0) return "digraph BVH8 {\n}\n";
  // The copies read the tree on this backend's device, once its build has finished.
  CudaDeviceGuard guard(device);
  KORVEX_CUDA_CHECK(cudaEventSynchronize(build_finished));
  std::string out = "digraph BVH8 {\n  node [fontname=\"Arial\", fontsize=10];\n  rankdir=TB;\n\n";
  TreeText<T> tree(tree_view(), frame);
  if (count <= korvex::kClusterSize) {
    tree.append_root_leaf(out);
  } else {
    tree.append_tree(out, copy_to_host(node_count.get(), 1)[0]);
  }
  return out;
}
