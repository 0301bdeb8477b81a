#pragma once
// What exact evaluation keeps beside a triangle tree: the triangles snapped to an integer grid, in the tree's
// order, the surface's boundary edges on the same grid with their multiplicities, and the tree's boxes in
// float, padded for the ray test.
#include <cuda_runtime.h>

#include <cstddef>

#include "boundary_tree.h"
#include "bvh8.h"
#include "device_buffer.h"
#include "empty_cells.h"
#include "exact_predicates.h"
#include "native_child_bounds.h"

struct ExactSurface {
  ExactGrid grid{};
  /// One per triangle, in the order of the tree's geometry.
  DeviceBuffer<GridTriangle> triangles;
  /// The boundary edges (none for a closed surface), in the order of the boundary tree's leaves.
  DeviceBuffer<BoundaryEdge> edges;
  std::size_t edge_count = 0;
  /// The boundary tree over them (boundary_tree.h).
  DeviceBuffer<BoundaryNode> boundary_nodes;
  std::size_t boundary_node_count = 0;
  DeviceBuffer<BoundaryPort> boundary_ports;
  /// Host copy of the number of BVH8 nodes (0 for a surface of one leaf cluster).
  unsigned node_count = 0;
  /// The box of every BVH8 node and every leaf cluster, padded.
  DeviceBuffer<RayBox> node_boxes;
  DeviceBuffer<RayBox> cluster_boxes;
  /// In the CPU build, the native engine's children's bounds on this surface's grid (the backend owns them;
  /// null elsewhere).
  const korvex::cpu_engine::ChildBounds* child_bounds = nullptr;
  /// A closed surface's empty cells for the native engine (none until built beside the surface).
  korvex::EmptyCells empty_cells;
};

/// Snaps `count` triangles (the tree's structure-of-arrays geometry, device memory) to a grid fitted to
/// their box and extracts the boundary edges: every directed edge adds +1 to its pair of grid endpoints in
/// canonical order and -1 when it runs the other way; pairs whose counts cancel are interior. Vertices are
/// welded by their grid coordinates, so an unindexed soup gets the same edges as the mesh it came from; each
/// keeps the float coordinates of one of the triangles it came from, and the boundary tree is built over them.
/// The tree's boxes (`device_node_count` nodes, one cluster box per 32 triangles) are converted to float and
/// padded outward (the leaf pointers are not read: the native engine's boxes per node's slots are its own, see
/// cpu_engine/child_bounds.h). Runs on `stream` and waits for it.
ExactSurface build_exact_surface(const float* geometry, std::size_t count, const BVH8Node* nodes,
                                 const LeafPointers* leaf_pointers, const unsigned* device_node_count,
                                 const AABB* cluster_aabbs, cudaStream_t stream);
