#pragma once
// What exact evaluation keeps beside a triangle tree: the triangles snapped to an integer grid, in the tree's
// order, and the surface's boundary edges on the same grid with their multiplicities.
#include <cuda_runtime.h>

#include <cstddef>

#include "device_buffer.h"
#include "exact_predicates.h"

struct ExactSurface {
  ExactGrid grid{};
  /// One per triangle, in the order of the tree's geometry.
  DeviceBuffer<GridTriangle> triangles;
  /// The boundary edges (none for a closed surface).
  DeviceBuffer<BoundaryEdge> edges;
  std::size_t edge_count = 0;
  /// Host copy of the number of BVH8 nodes (0 for a surface of one leaf cluster).
  unsigned node_count = 0;
};

/// Snaps `count` triangles (the tree's structure-of-arrays geometry, device memory) to a grid fitted to
/// their box and extracts the boundary edges: every directed edge adds +1 to its pair of grid endpoints in
/// canonical order and -1 when it runs the other way; pairs whose counts cancel are interior. Vertices are
/// welded by their grid coordinates, so an unindexed soup gets the same edges as the mesh it came from.
/// Runs on `stream` and waits for it.
ExactSurface build_exact_surface(const float* geometry, std::size_t count, const unsigned* device_node_count,
                                 cudaStream_t stream);
