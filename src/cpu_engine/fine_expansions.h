#pragma once
// The native approximation's own level below the tree (CPU build only), built once with it beside the
// children's spheres (child_bounds.h): each leaf cluster cut into eight parts of four consecutive primitives,
// each with its centre, radius and float32 expansion; and float32 expansions of every node and cluster about
// the centres the tree's far-field test uses, also side by side per node for testing and evaluating a node's
// eight children at once. The kernels' binary16 and bfloat16 expansions keep about 3 significant digits of
// their coefficients, these 7.
#include <vector>

#include "child_spheres.h"
#include "float_expansion.h"
#include "tree_shape.h"
#include "tree_view.h"

namespace korvex::cpu_engine {

/// Primitives of a part, and parts of a leaf cluster (one lane each on eight lanes).
inline constexpr unsigned kPartSize = 4;
inline constexpr unsigned kPartsPerCluster = kClusterSize / kPartSize;
static_assert(kPartsPerCluster == 8);

/// A node's eight children's compact expansions, coefficient k of slot s at at[k][s], each about the child's
/// centre in the node's ChildSpheres (zero for slots without a child).
struct alignas(32) ChildExpansions {
  float at[CompactExpansion::kFloats][8];
};

/// A leaf cluster's parts: part p holds primitives 32j + 4p to 32j + 4p + 3 (those below N), with the
/// weighted centre of its primitives, the distance from there to its farthest point (rounded up) and its
/// expansion about that centre. A part without primitives has an infinite radius and a zero expansion.
struct alignas(32) ClusterParts {
  float x[8], y[8], z[8], radius[8];
  float at[CompactExpansion::kFloats][8];
};

struct FineExpansions {
  /// Per node (as ChildBounds::spheres): its own expansion about its centre, and its children's side by side.
  std::vector<CompactExpansion> nodes;
  std::vector<ChildExpansions> children;
  /// Per leaf cluster: its expansion about its centre, and its parts.
  std::vector<CompactExpansion> clusters;
  std::vector<ClusterParts> parts;
};

/// The fine level of `tree` (complete), whose nodes' children are `spheres`; empty for a tree without nodes.
template <class T>
FineExpansions build_fine_expansions(TreeView<T> const& tree, std::vector<ChildSpheres> const& spheres);

}  // namespace korvex::cpu_engine
