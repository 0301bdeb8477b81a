// Gathering the children of every node side by side, once with the tree: a walk from the root over the tree's
// nodes, about one per seven leaf clusters.
#include "child_spheres.h"

namespace korvex::cpu_engine {

template <class T>
std::vector<ChildSpheres> gather_child_spheres(TreeView<T> const& tree) {
  std::vector<ChildSpheres> spheres;
  if (tree.num_primitives <= korvex::traversal_rules::kClusterSize) return spheres;
  // A node index past the nodes' capacity, or met twice, is not followed (the build makes neither).
  const unsigned capacity = korvex::traversal_rules::cluster_count(tree.num_primitives) - 1;
  std::vector<bool> seen(capacity);
  std::vector<unsigned> pending{0};
  while (!pending.empty()) {
    const unsigned n = pending.back();
    pending.pop_back();
    if (n >= capacity || seen[n]) continue;
    seen[n] = true;
    if (n >= spheres.size()) spheres.resize(n + 1);
    ChildSpheres& c = spheres[n];
    c = ChildSpheres{};
    BVH8Node const& node = tree.nodes[n];
    const auto put = [&c](unsigned k, unsigned index, AABB const& box) {
      c.x[k] = box.center_of_mass.x;
      c.y[k] = box.center_of_mass.y;
      c.z[k] = box.center_of_mass.z;
      c.radius[k] = __half2float(box.radius);
      c.index[k] = index;
    };
    for (unsigned k = 0; k < korvex::traversal_rules::kSlotsPerNode; ++k) {
      const ChildType kind = node.getChildMeta(k);
      if (kind == ChildType::Empty) continue;
      if (kind == ChildType::Leaf) {
        const unsigned j = tree.leaf_pointers[n].leaf_index[k];
        put(k, j, tree.leaf_aabbs[j]);
        c.leaves |= 1u << k;
      } else {  // Internal, and kind 3 as the traversal takes it
        const unsigned child = node.internal_child_index(k);
        put(k, child, tree.nodes[child].getAABB());
        c.internals |= 1u << k;
        pending.push_back(child);
      }
    }
  }
  return spheres;
}

template std::vector<ChildSpheres> gather_child_spheres(TreeView<Triangle> const&);
template std::vector<ChildSpheres> gather_child_spheres(TreeView<PointNormal> const&);

}  // namespace korvex::cpu_engine
