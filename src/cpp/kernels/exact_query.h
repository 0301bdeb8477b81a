#pragma once
// Exact winding numbers through the BVH8: per query, the signed crossings of the ray towards -x (all hits,
// no early exit, boxes padded so that none is missed) plus the boundary term through the boundary tree.
// Two implementations of one arithmetic: a warp-cooperative kernel, and in the CPU build the native engine,
// which runs each query on its own across all cores.
#include <cuda_runtime.h>

#include "aabb.h"
#include "bvh8.h"
#include "exact_predicates.h"
#include "exact_surface.h"
#include "query/boundary_term.h"
#include "tree_shape.h"
#include "tree_view.h"
#include "vec3.h"

/// How far (in grid steps) the ray must pass from a boundary node's ball for its far field: beyond the
/// snapping of the query and the vertices (half a step each) with a margin.
inline constexpr double kBoundaryClearanceUnits = 4.0;

/// Stack entries of a walk: enough for the deepest tree the build makes.
inline constexpr unsigned kExactStackEntries = korvex::kMaxStackEntries;

/// The inputs of an exact query. All arrays are device memory; only `out` and `work_counter` are written.
struct ExactQueryParams {
  /// num_queries points, in the caller's order, and the order in which to process them (the kernel needs
  /// one; the native path takes the caller's order when it is null).
  const Vec3* queries;
  const unsigned* query_order;
  unsigned num_queries;
  /// The tree (num_nodes nodes, root at 0; none for a single cluster) and its padded node and cluster boxes.
  const BVH8Node* nodes;
  const LeafPointers* leaf_pointers;
  const RayBox* node_boxes;
  const RayBox* cluster_boxes;
  unsigned num_nodes;
  /// The triangles on the grid, in the tree's order; cluster j holds triangles 32j to 32j + 31.
  const GridTriangle* triangles;
  unsigned num_triangles;
  /// The boundary edges (in the boundary tree's order) and the tree over them.
  const BoundaryEdge* edges;
  unsigned num_edges;
  korvex::query::BoundaryTermView boundary;
  ExactGrid grid;
  /// A closed surface's empty cells, host memory (null or without cells: none). Only the native engine reads
  /// them; the kernel walks every query.
  const korvex::EmptyCells* empty_cells;
  /// 0 to 5 uses the ray -x, +x, -y, +y, -z or +z for every query; kAutomaticRay takes the direction towards
  /// the nearest face of the surface's box, per query (per warp in the kernel: the lanes' majority).
  int ray_direction;
  /// out[k] receives the winding number at queries[k]: NaN for a query with a NaN coordinate.
  float* out;
  /// One device word that hands out query batches; reset by the launcher.
  unsigned* work_counter;
  /// In the CPU build, the native engine's children's bounds on this grid (null: the native engine gathers
  /// its own). The kernel does not read them.
  const korvex::cpu_engine::ChildBounds* child_bounds = nullptr;
};

/// The boundary tree of `surface` as the queries read it.
inline korvex::query::BoundaryTermView boundary_term_view(ExactSurface const& surface) {
  const double edges = double(surface.edge_count);
  return {surface.boundary_nodes.get(),
          surface.boundary_ports.get(),
          surface.edges.get(),
          static_cast<unsigned>(surface.boundary_node_count),
          edges > 0.0 ? kBoundaryTermTolerance / edges : 0.0,
          kBoundaryClearanceUnits / surface.grid.scale,
          1.0 / surface.grid.scale};
}

/// The parameters of num_queries exact queries (in the tree's frame) over `tree` and the exact surface built
/// beside it.
inline ExactQueryParams exact_query_params(TreeView<Triangle> const& tree, ExactSurface const& surface,
                                           const Vec3* queries, const unsigned* query_order, unsigned num_queries,
                                           int ray_direction, float* out, unsigned* work_counter) {
  return {queries,
          query_order,
          num_queries,
          tree.nodes,
          tree.leaf_pointers,
          surface.node_boxes.get(),
          surface.cluster_boxes.get(),
          surface.node_count,
          surface.triangles.get(),
          tree.num_primitives,
          surface.edges.get(),
          static_cast<unsigned>(surface.edge_count),
          boundary_term_view(surface),
          surface.grid,
          &surface.empty_cells,
          ray_direction,
          out,
          work_counter,
          surface.child_bounds};
}

/// Queues the exact winding numbers on `stream` in the form this process selected (forms.h).
void compute_exact_winding_numbers(ExactQueryParams const& params, int device, cudaStream_t stream);
/// The warp-cooperative kernel; `device` sizes the grid.
void compute_exact_winding_numbers_kernel(ExactQueryParams const& params, int device, cudaStream_t stream);
