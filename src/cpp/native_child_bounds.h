#pragma once
// The native engine's side structure of children's bounds (src/cpu_engine/child_bounds.h) as the backend that
// owns it sees it: an opaque record and its two builders. The CUDA build has no native engine, and its
// backend holds no side structure.
#include <memory>

#include "tree_view.h"

struct ExactQueryParams;

namespace korvex::cpu_engine {

struct ChildBounds;

#if defined(KORVEX_DEVICE_CPU)
/// The side structure of a built tree (`tree`, complete), with its nodes' children as spheres.
template <class T>
std::shared_ptr<ChildBounds> build_child_bounds(TreeView<T> const& tree);
#else
template <class T>
std::shared_ptr<ChildBounds> build_child_bounds(TreeView<T> const&) {
  return nullptr;
}
#endif

/// Adds the exact method's boxes of each node's children and each cluster's triangle bounds, on the grid of
/// `surface` (the exact surface's arrays, host memory).
void add_ray_bounds(ChildBounds& bounds, ExactQueryParams const& surface);

}  // namespace korvex::cpu_engine
