#pragma once
// The children of every BVH8 node side by side as bounding spheres (centre, radius and index of each slot's
// node or leaf cluster), gathered once with the tree (child_bounds.h), so that the far-field test of a node's eight
// children runs as one eight-lane test. The test is the traversal's own (should_node_be_approximated) on the
// same float values, so it decides exactly as the kernels do. A portable form, and on x86-64 an AVX2 one.
#include <vector>

#include "cpu_features.h"
#include "kernels/traversal_rules.h"

namespace korvex::cpu_engine {

/// One node's slots: the child's centre and radius (widened from binary16), its node or cluster index, and
/// which slots hold a leaf cluster or an internal node (bit k for slot k).
struct alignas(32) ChildSpheres {
  float x[8], y[8], z[8], radius[8];
  unsigned index[8];
  unsigned leaves;
  unsigned internals;
};

/// ChildSpheres of every node reachable from the root (index = node index); empty for a tree without nodes.
template <class T>
std::vector<ChildSpheres> gather_child_spheres(TreeView<T> const& tree);

/// Bit k set where slot k's child is far from q, by the traversal's test on the tree's own boxes (slots
/// without a child give 0).
template <class T>
unsigned portable_far_children(korvex::traversal_rules::QueryRules<T> const& rules, ChildSpheres const& c,
                               Vec3 const& q) {
  unsigned far = 0;
  for (unsigned k = 0; k < korvex::traversal_rules::kSlotsPerNode; ++k) {
    const unsigned bit = 1u << k;
    if ((c.leaves & bit) != 0 && rules.far(q, rules.tree.leaf_aabbs[c.index[k]])) far |= bit;
    if ((c.internals & bit) != 0 && rules.far(q, rules.tree.nodes[c.index[k]].getAABB())) far |= bit;
  }
  return far;
}

#if defined(__x86_64__)
/// Bit k set where slot k's child is far from q, by the traversal's test on eight lanes (slots without a
/// child give 0 or 1; callers mask them). Needs a processor with AVX2 and FMA.
template <class T>
unsigned avx2_far_children(korvex::traversal_rules::QueryRules<T> const& rules, ChildSpheres const& c, Vec3 const& q);
#endif

template <class T>
struct FarChildren {
  unsigned (*test)(korvex::traversal_rules::QueryRules<T> const& rules, ChildSpheres const& c, Vec3 const& q);

  unsigned operator()(korvex::traversal_rules::QueryRules<T> const& rules, ChildSpheres const& c, Vec3 const& q) const {
    return test(rules, c, q);
  }

  static FarChildren portable() { return {&portable_far_children<T>}; }
  /// The fastest form this processor runs.
  static FarChildren fastest() {
#if defined(__x86_64__)
    if (processor_runs_avx2_fma()) return {&avx2_far_children<T>};
#endif
    return portable();
  }
};

}  // namespace korvex::cpu_engine
