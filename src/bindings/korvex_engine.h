#pragma once
// KorvexEngine: the native object behind the Python class. It owns exactly one backend, built from a triangle
// soup or an indexed mesh (triangle mode) or from an oriented point cloud (point-cloud mode), checks the
// arguments that the array types cannot express, and hands query results to Python without copying them.
// Builds and queries run without the Python interpreter lock, so that other Python threads go on meanwhile.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "array_types.h"
#include "imported_array.h"
#include "korvex_cuda.h"
#include "mesh_index_argument.h"
#include "tree_figures.h"

class KorvexEngine {
 public:
  static KorvexEngine from_triangles(TriangleArray const& triangles);
  /// Raises when the two arrays are on different devices; the backend checks (and narrows) the indices.
  static KorvexEngine from_mesh(PointArray const& vertices, MeshIndexArgument const& triangle_indices);
  /// Raises when the arrays are on different devices or differ in length.
  static KorvexEngine from_points(PointArray const& points, PointArray const& normals);
  /// Checks the arguments (devices, lengths, counts) before anything is allocated, builds a point-cloud backend
  /// with zero normals and solves for them; pc_wn defaults to 0.5 per point.
  static KorvexEngine solve_normals(PointArray const& pc, PointArray const& extra_points, ValueArray const& extra_wn,
                                    std::optional<ValueArray> const& pc_wn, float alpha_extra);

  /// Winding numbers at the queries through the tree, queued on `stream`; negative beta and epsilon select the
  /// backend's defaults.
  ValuesResult compute(ImportedArray<PointArray> const& queries, float beta, float epsilon, std::uint64_t stream) const;
  /// Gradients of compute's winding numbers with respect to the queries, queued on `stream`.
  VectorsResult gradient(ImportedArray<PointArray> const& queries, float beta, float epsilon,
                         std::uint64_t stream) const;
  /// Exact winding numbers at the queries over all primitives, queued on `stream`.
  ValuesResult brute_force(ImportedArray<PointArray> const& queries, float epsilon, std::uint64_t stream) const;
  /// How solve_normals ended for this engine (empty for engines it did not make).
  std::optional<korvex::SolverReport> solver_report() const;
  /// The stored scaled normals of a point cloud; triangle mode has none and raises.
  VectorsResult scaled_normals() const;
  /// The vector-Jacobian products of the last compute call's winding numbers: with respect to the scaled
  /// normals (N, 3; zeros for triangles) and to the positions (points, mesh vertices or soup corners).
  VectorsResult grad_scaled_normals(ValueArray const& grad_output) const;
  VectorsResult grad_points(ValueArray const& grad_output) const;
  /// Both products at the given queries: (positions, scaled normals).
  std::pair<VectorsResult, VectorsResult> vjp(ImportedArray<PointArray> const& queries, ValueArray const& grad_output,
                                              float beta, float epsilon, std::uint64_t stream) const;
  /// The tree as Graphviz DOT text.
  std::string dump() const;
  /// Exact winding numbers of a triangle surface at the queries, queued on `stream`; point clouds raise.
  ValuesResult exact(ImportedArray<PointArray> const& queries, std::uint64_t stream) const;
  /// The closest points of the surface to the queries, queued on `stream`, as a dict of arrays: "distance",
  /// "point", "primitive" and, for triangle surfaces, "barycentric".
  nanobind::dict closest_point(ImportedArray<PointArray> const& queries, std::uint64_t stream) const;
  /// The distances to the surface, negative inside (winding number, or its magnitude, above 1/2).
  ValuesResult signed_distance(ImportedArray<PointArray> const& queries, std::uint64_t stream, bool absolute) const;
  /// The boundary edges that exact sums over; point clouds raise.
  std::size_t boundary_edge_count() const;
  /// The tree's figures (primitives, nodes, leaf clusters, depth, widest node).
  korvex::TreeFigures tree_figures() const;

 private:
  /// Calls `use` with the engine's backend, whichever mode the engine is in.
  template <class Use>
  decltype(auto) with_backend(Use&& use) const {
    return uses_triangles ? use(*triangle_backend) : use(*point_backend);
  }
  int device() const;
  std::size_t position_rows() const;
  void require_gradient_on_engine_device(ValueArray const& grad_output) const;
  void require_on_engine_device(PointArray const& queries) const;
  void wait_for_stream_if_converted(ImportedArray<PointArray> const& queries, std::uint64_t stream) const;

  bool uses_triangles = false;
  /// The query array of the last compute call, held for grad_points and grad_scaled_normals (not copied).
  mutable PointArray last_queries;
  std::unique_ptr<KorvexBackend<PointNormal>> point_backend;
  std::unique_ptr<KorvexBackend<Triangle>> triangle_backend;
};
