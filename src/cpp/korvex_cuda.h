#pragma once
// KorvexBackend<T>: the device state of one surface (a triangle soup or mesh, T = Triangle, or an oriented
// point cloud, T = PointNormal) — its private stream, the Morton-sorted primitives and the BVH8 with the
// Taylor expansions of every node and leaf cluster — together with the factories that build it.
#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>

#include "aabb.h"
#include "binary_node.h"
#include "bvh8.h"
#include "device_buffer.h"
#include "exact_surface.h"
#include "forms.h"
#include "frame.h"
#include "geometry.h"
#include "kernels/traversal.h"
#include "mesh_indices.h"
#include "scene_params.h"
#include "solver_report.h"
#include "tailor_coefficients.h"
#include "tree_figures.h"
#include "tree_shape.h"
#include "tree_view.h"
#include "utils.h"

template <class T>
class KorvexBackend {
 public:
  /// Creates the private stream and event and allocates every buffer for n primitives on the current
  /// device, which must be `device`. Throws std::bad_alloc, before anything is allocated, when they and the build
  /// would not fit into the device's free memory, and when an allocation fails.
  KorvexBackend(std::size_t n, int device);
  /// Drains the private stream and releases everything.
  ~KorvexBackend();
  KorvexBackend(KorvexBackend const&) = delete;
  KorvexBackend& operator=(KorvexBackend const&) = delete;

  /// Triangle backends: built from n triangles (9n floats, device memory on `device`).
  static std::unique_ptr<KorvexBackend> CreateFromTriangles(const float* triangles, std::size_t n, int device);
  /// Point backends: built from n points and their scaled normals (3n floats each).
  static std::unique_ptr<KorvexBackend> CreateFromPoints(const float* points, const float* normals, std::size_t n,
                                                         int device);
  /// Point backends: the same without the factory's trace line, for the clouds the engine builds for itself.
  static std::unique_ptr<KorvexBackend> create_quietly(const float* points, const float* normals, std::size_t n,
                                                       int device);
  /// Point backends: built from n points whose normals are all zero, for solving them later.
  static std::unique_ptr<KorvexBackend> CreateForSolver(const float* points, std::size_t n, int device);
  /// Triangle backends: built from an indexed mesh: vertex_count vertices (3 floats each) and triangle_count index
  /// triples. Throws std::runtime_error when an index is not below vertex_count.
  static std::unique_ptr<KorvexBackend> CreateFromMesh(const float* vertices, std::size_t vertex_count,
                                                       const unsigned int* triangle_indices, std::size_t triangle_count,
                                                       int device);
  /// Triangle backends: the same from indices of any integer type, which are narrowed on the device first; a
  /// negative index or one of 2^32 and above raises the same error as one beyond the vertices.
  static std::unique_ptr<KorvexBackend> CreateFromMesh(const float* vertices, std::size_t vertex_count,
                                                       IntegerIndices const& triangle_indices,
                                                       std::size_t triangle_count, int device);

  std::size_t point_count() const { return count; }
  int device_id() const { return device; }

  /// Point backends: the scaled normals (3N floats) in the input's order and the user's units. Triangle backends
  /// raise std::runtime_error.
  CudaUniquePtr get_normals() const;
  /// Records n queries (3n floats, device memory that the caller keeps alive and unchanged until the next call),
  /// beta and epsilon as the last compute call, which grad_normals and grad_points differentiate (the Python
  /// engine's compute records its query array, which it holds).
  void keep_for_gradients(const float* queries, std::size_t n, float beta, float epsilon) const;
  /// The vector-Jacobian products of the last compute call's winding numbers (its queries, beta and epsilon,
  /// kept by keep_for_gradients) for q values of dL/dw: with respect to the scaled normals (3N floats; zeros for
  /// triangles) and to the positions (3·position_rows() floats). Raise std::runtime_error without a previous
  /// compute call or when q is not its query count.
  CudaUniquePtr grad_normals(const float* grad_output, std::size_t q) const;
  CudaUniquePtr grad_points(const float* grad_output, std::size_t q) const;
  /// Both vector-Jacobian products at n given queries (3n floats, device memory), queued on the caller's stream.
  /// Points: the transposed sums are winding numbers and gradients, at the points, of the queries' own point
  /// clouds (charges dL/dw along each axis) through their own trees. Triangles: every query at every triangle,
  /// summed in double, in order.
  struct SurfaceGradients {
    CudaUniquePtr positions;
    CudaUniquePtr normals;
  };
  SurfaceGradients vjp(const float* queries, std::size_t n, const float* grad_output, float beta, float epsilon,
                       std::size_t stream, bool with_positions = true) const;
  /// Rows of the position gradients: a cloud's points, an indexed mesh's vertices or a soup's corners (3N, the
  /// corners of triangle t at rows 3t to 3t + 2).
  std::size_t position_rows() const { return mesh_vertex_count.value_or(std::is_same_v<T, Triangle> ? 3 * count : count); }
  /// Point backends built by CreateForSolver: solves for the scaled normals whose winding numbers best meet the
  /// targets, pc_wn (N values) at the points and extra_wn (k values) at extra_points (3k floats), the extra
  /// rows weighted by alpha_extra (squared residuals), in least squares, by CGLS: its products are compute at
  /// the constraint points and the normals' vector-Jacobian product; then rebuilds the tree with the
  /// solution. solver_report() says how it ended. Triangle backends raise std::runtime_error.
  void solve_for_normals(const float* extra_points, std::size_t k, const float* extra_wn, const float* pc_wn,
                         float alpha_extra);
  /// How the last solve_for_normals ended (empty before one).
  std::optional<korvex::SolverReport> solver_report() const { return last_solve; }

  /// Winding numbers at n query points (3n floats, device memory on this backend's device) through the tree,
  /// queued on the caller's stream (a raw cudaStream_t handle); the result is released on that stream. A
  /// negative beta or epsilon selects the default (beta 2.3 for triangles, 2.0 for points; epsilon 0.004).
  CudaUniquePtr compute(const float* queries, std::size_t n, float beta, float epsilon, std::size_t stream) const;
  /// Gradients with respect to the n query points of the winding numbers compute gives (3n floats, x, y, z per
  /// query, in the user's units of 1/length), queued like compute; far fields by their expansions' derivatives.
  CudaUniquePtr gradient(const float* queries, std::size_t n, float beta, float epsilon, std::size_t stream) const;
  /// Exact winding numbers by summing every primitive at every query, queued like compute.
  CudaUniquePtr brute_force(const float* queries, std::size_t n, float epsilon, std::size_t stream) const;

  /// Triangle backends: exact winding numbers at n query points (3n floats, device memory on this backend's
  /// device), queued on the caller's stream like compute: the signed crossing count of one ray per query
  /// through the tree plus a term over the surface's boundary edges, which are prepared by the first call.
  /// Surfaces with more boundary edges than half their triangles are summed by brute force instead. Point
  /// backends raise std::runtime_error.
  CudaUniquePtr exact(const float* queries, std::size_t n, std::size_t stream) const;
  /// The closest points of the surface to n queries (see ClosestPointOutput): distances, points (n × 3, user
  /// units), the primitives' input indices (n int64 values) and, for triangles, the corner weights (n × 3;
  /// none for point clouds).
  struct ClosestPoints {
    CudaUniquePtr distance, point, primitive, barycentric;
  };
  /// The closest point of the surface to each of n query points (3n floats, device memory on this backend's
  /// device) through the tree, queued on the caller's stream like compute. An empty surface raises
  /// std::runtime_error.
  ClosestPoints closest_point(const float* queries, std::size_t n, std::size_t stream) const;
  /// The distance to the surface at n query points, negative where the winding number (its magnitude with
  /// `absolute`) exceeds 1/2: for triangle surfaces with at most 256 boundary edges from `exact`, otherwise from
  /// `compute` with the values near 1/2 evaluated again exactly (`exact`, or `brute_force` for point clouds).
  CudaUniquePtr signed_distance(const float* queries, std::size_t n, std::size_t stream, bool absolute) const;

  /// Triangle backends: the boundary edges that exact sums over: edges of the surface welded by equal grid
  /// coordinates whose directed uses do not cancel (0 for a closed mesh or soup). The first call prepares the
  /// grid geometry and edges of exact queries, but leaves the empty cells of the CPU build's engine to the first
  /// exact call. Point backends raise std::runtime_error.
  std::size_t boundary_edge_count() const;
  /// The tree's figures, counted on the host in one pass over a copy of its nodes. Waits for the build, then
  /// copies the nodes from this backend's device (blocking copies on the legacy default stream).
  korvex::TreeFigures tree_figures() const;

  /// The tree as Graphviz DOT text: every BVH8 node and leaf cluster as an HTML-like table, breadth-first from
  /// the root. Waits for the build, then copies the whole tree to the host from this backend's device (blocking
  /// copies on the legacy default stream).
  std::string dump() const;

  /// The built tree's arrays (device memory) as one view.
  TreeView<T> tree_view() const {
    return {nodes.get(),
            leaf_pointers.get(),
            internal_coefficients.get(),
            leaf_coefficients.get(),
            aabbs.get() + internal_node_count(),
            SoAView<T>{geometry.get(), count},
            static_cast<unsigned>(count)};
  }

  // What compute hands to the traversal, for running its engines side by side on the same arguments.

  /// Writes n queries mapped into the build's frame to `placed` (n entries) on the query's stream, far ones
  /// moved within reach (Frame::query_to_frame).
  void queries_in_frame(const Vec3* queries, std::size_t n, Vec3* placed, cudaStream_t query_stream) const;
  /// The same into a new buffer of n entries.
  DeviceBuffer<Vec3> queries_in_frame(const Vec3* queries, std::size_t n, cudaStream_t query_stream) const {
    DeviceBuffer<Vec3> placed(n, query_stream);
    queries_in_frame(queries, n, placed.get(), query_stream);
    return placed;
  }
  /// Epsilon (a length) in the build's frame; -0.0 becomes +0.0.
  float epsilon_in_frame(float epsilon) const;
  /// The closest-point launcher's parameters for num_queries queries (device memory, in the build's frame, and
  /// the same queries as the caller gave them) processed in query_order, answers to `out`.
  ClosestPointParams<T> closest_point_params(const Vec3* queries, const Vec3* user_queries, const unsigned* query_order,
                                             unsigned num_queries, ClosestPointOutput const& out,
                                             unsigned* work_counter) const {
    return {queries, user_queries, query_order, num_queries, tree_view(), sorted_indices.get(),
            frame,   out,          work_counter, child_bounds.get()};
  }
  /// The traversal launcher's parameters for num_queries queries (device memory, in the build's frame)
  /// processed in query_order, results to out; beta and epsilon as given (defaulted, epsilon in the frame).
  ComputeWindingNumbersParams<T> traversal_params(const Vec3* queries, const unsigned* query_order,
                                                  unsigned num_queries, float* out, unsigned* work_counter, float beta,
                                                  float epsilon) const;

 private:
  /// Tests reach the state and the build stages below through it (tests/cpp/backend_test_access.h).
  friend struct KorvexBackendTestAccess;
  struct Bvh8SideArrays;

  /// Triangle backends: the build pipeline over `count` triangles (9 floats each, device memory).
  void initialize_triangle_data(const float* triangles);
  /// Point backends: the build pipeline over `count` points and their scaled normals.
  void initialize_point_data(const float* points, const float* normals);
  /// Triangle backends: checks that the 3 * `count` indices address the vertices (raising the index error), then
  /// the build pipeline over the triangles they make.
  void initialize_mesh_data(const float* vertices, std::size_t vertex_count, const unsigned int* triangle_indices);
  /// What every factory does, in this order: makes `device` current (restored on return), writes the trace
  /// line (none for nullptr), checks the count n (check_count raises) and the device, constructs the backend
  /// for n primitives and runs `fill` (its build) on it. A backend whose build raises is destroyed before the
  /// exception leaves.
  template <class Fill>
  static std::unique_ptr<KorvexBackend> create(const char* trace_line, void (*check_count)(std::size_t), std::size_t n,
                                               int device, Fill fill);
  /// Measures the scene box of `count` elements (waiting for it), keeps its scale in scene_params, writes
  /// each element's Morton code to `codes` and sets sorted_indices to the identity, for the sort.
  template <class G>
  void initializeMortonCodes(const G* elements, std::uint64_t* codes);
  /// First stage of the build: the elements' Morton codes, sorted ascending (stable); fills sorted_indices.
  /// G is Triangle for triangles and Vec3 (the positions) for points.
  template <class G>
  DeviceBuffer<std::uint64_t> sort_into_morton_order(const G* elements);
  /// One key per leaf cluster: the sorted code of its first primitive. Releases the codes.
  DeviceBuffer<std::uint64_t> cluster_keys(DeviceBuffer<std::uint64_t> sorted_codes);
  template <class G, class GatherSorted>
  void build(const G* elements, GatherSorted gather_sorted);
  DeviceBuffer<BinaryNode> build_binary_tree(DeviceBuffer<std::uint64_t> keys);
  Bvh8SideArrays convert_to_bvh8(DeviceBuffer<BinaryNode> binary_nodes);
  void compute_node_radii(Bvh8SideArrays const& side_arrays);
  void compute_node_expansions(Bvh8SideArrays side_arrays);

  /// Measures n points (a triangle soup as 3N vertices) on the private stream and chooses `frame` from their
  /// box; returns them mapped into it, or an empty buffer when the frame is the identity.
  DeviceBuffer<Vec3> place_in_frame(const Vec3* points, std::size_t n);
  /// n scaled normals mapped into `frame` (areas scale with its square), or empty for the identity.
  DeviceBuffer<Vec3> areas_in_frame(const Vec3* normals, std::size_t n) const;

  /// Number of leaf clusters of 32 consecutive sorted primitives.
  std::size_t cluster_count() const { return korvex::cluster_count(count); }
  /// Number of internal binary nodes, and the capacity of every per-node array.
  std::size_t internal_node_count() const { return count == 0 ? 0 : cluster_count() - 1; }

  // Device state, in the order it is set up. Written by the constructor and the build only.
  int device;
  /// The forms the build runs its costly stages in: the native CPU forms (CPU build) or the kernels.
  korvex::BuildForms const* build_forms = &korvex::selected_build_forms();
  cudaStream_t stream = nullptr;
  /// Recorded on `stream` as the last step of the build; queries on other streams wait for it.
  cudaEvent_t build_finished = nullptr;
  std::size_t count;
  /// The frame geometry, boxes and expansions are stored in: user coordinates x are (x - origin) · scale
  /// there. Chosen by the build from the input's box; queries, epsilon and scaled normals are mapped into it.
  Frame frame = Frame::identity();
  /// Scene box and Morton scale of this build (host copy); the query sort keys its points with it.
  SceneParams scene_params{};
  /// count entries: input index of each primitive in Morton order.
  DeviceBuffer<unsigned> sorted_indices;
  /// The sorted primitives as a SoAView<T>: 9 (Triangle) or 6 (PointNormal) arrays of count floats.
  DeviceBuffer<float> geometry;
  /// 2C - 1 boxes: the C - 1 internal binary nodes, then the C leaf clusters.
  DeviceBuffer<AABB> aabbs;
  /// One word: number of BVH8 nodes built (none for an empty surface).
  DeviceBuffer<unsigned> node_count;
  /// BVH8 nodes, root at 0 (capacity C - 1).
  DeviceBuffer<BVH8Node> nodes;
  /// Expansion of each BVH8 node (C - 1).
  DeviceBuffer<TailorCoefficientsF16> internal_coefficients;
  /// Expansion of each leaf cluster (C).
  DeviceBuffer<TailorCoefficientsF16> leaf_coefficients;
  /// Per BVH8 node, the leaf cluster of each leaf slot (C - 1).
  DeviceBuffer<LeafPointers> leaf_pointers;
  /// In the CPU build, the native engine's children's bounds: the spheres built with the tree, the exact
  /// method's boxes added with the exact surface (under exact_surface_mutex). Null in the CUDA build.
  std::shared_ptr<korvex::cpu_engine::ChildBounds> child_bounds;

  void release_device_state();
  void record_query_event(cudaStream_t query_stream) const;
  /// Writes the n query points' processing order to query_order (n entries; keys is n entries of scratch): by
  /// Morton code in this build's scene box, so that the lanes of a warp take nearly the same path through the tree.
  void morton_query_order(const Vec3* points, std::size_t n, std::uint64_t* keys, unsigned* query_order,
                          cudaStream_t query_stream) const;
  /// The winding numbers whose comparison with 1/2 gives signed_distance its signs (see there).
  CudaUniquePtr sign_winding_numbers(const float* queries, std::size_t n, std::size_t stream, bool absolute) const;
  /// The grid geometry and boundary edges of exact queries, built on the private stream at the first call.
  ExactSurface const& prepared_exact_surface() const;
  /// The grid geometry and boundary edges alone, built at the first call; the caller holds exact_surface_mutex.
  ExactSurface& exact_surface_geometry() const;
  mutable std::mutex exact_surface_mutex;
  mutable std::unique_ptr<ExactSurface> exact_surface;
  /// Whether prepared_exact_surface has added the empty cells to exact_surface (where the engine uses them).
  mutable bool exact_cells_prepared = false;
  void wait_for_queries();
  /// The queries, beta and epsilon of the last compute call (keep_for_gradients), for grad_points and grad_normals.
  struct LastCompute;
  mutable std::mutex last_compute_mutex;
  mutable std::shared_ptr<LastCompute const> last_compute;
  /// The last compute call; raises for `member` without one, or when q is not its query count.
  std::shared_ptr<LastCompute const> last_compute_for(const char* member, std::size_t q) const;
  /// Indexed meshes: the 3N vertex indices of the triangles (input order) and the vertex count, for the vertices'
  /// gradients.
  DeviceBuffer<unsigned> mesh_indices;
  std::optional<std::size_t> mesh_vertex_count;
  std::optional<korvex::SolverReport> last_solve;
  /// Recorded on each query's stream after its last kernel; the destructor waits for them.
  mutable std::vector<cudaEvent_t> query_events;
  /// Queries on several host threads at once share query_events.
  mutable std::mutex query_events_mutex;
};

// The members that exist for one primitive type only; the other type has no definition of them, so that
// instantiating the class for it instantiates none of them.
template <>
std::unique_ptr<KorvexBackend<Triangle>> KorvexBackend<Triangle>::CreateFromTriangles(const float* triangles,
                                                                                      std::size_t n, int device);
template <>
std::unique_ptr<KorvexBackend<Triangle>> KorvexBackend<Triangle>::CreateFromMesh(const float* vertices,
                                                                                 std::size_t vertex_count,
                                                                                 const unsigned int* triangle_indices,
                                                                                 std::size_t triangle_count,
                                                                                 int device);
template <>
std::unique_ptr<KorvexBackend<Triangle>> KorvexBackend<Triangle>::CreateFromMesh(const float* vertices,
                                                                                 std::size_t vertex_count,
                                                                                 IntegerIndices const& triangle_indices,
                                                                                 std::size_t triangle_count,
                                                                                 int device);
template <>
void KorvexBackend<Triangle>::initialize_triangle_data(const float* triangles);
template <>
void KorvexBackend<Triangle>::initialize_mesh_data(const float* vertices, std::size_t vertex_count,
                                                   const unsigned int* triangle_indices);
template <>
std::unique_ptr<KorvexBackend<PointNormal>> KorvexBackend<PointNormal>::CreateFromPoints(const float* points,
                                                                                         const float* normals,
                                                                                         std::size_t n, int device);
template <>
std::unique_ptr<KorvexBackend<PointNormal>> KorvexBackend<PointNormal>::create_quietly(const float* points,
                                                                                       const float* normals,
                                                                                       std::size_t n, int device);
template <>
std::unique_ptr<KorvexBackend<PointNormal>> KorvexBackend<PointNormal>::CreateForSolver(const float* points,
                                                                                        std::size_t n, int device);
template <>
void KorvexBackend<PointNormal>::initialize_point_data(const float* points, const float* normals);
template <>
CudaUniquePtr KorvexBackend<Triangle>::exact(const float* queries, std::size_t n, std::size_t stream) const;
template <>
CudaUniquePtr KorvexBackend<PointNormal>::exact(const float* queries, std::size_t n, std::size_t stream) const;
template <>
std::size_t KorvexBackend<Triangle>::boundary_edge_count() const;
template <>
std::size_t KorvexBackend<PointNormal>::boundary_edge_count() const;

/// Largest primitive count the kernels' 32-bit counts can address.
inline constexpr std::size_t kMaxPrimitiveCount = 0xFFFFFFFFu;
/// Largest mesh whose 3 indices per triangle fit the expansion kernel's 32-bit index count.
inline constexpr std::size_t kMaxMeshTriangles = 1431655765u;

/// Bytes of the device buffers that a backend of n > 0 primitives of type T holds.
template <class T>
constexpr std::size_t backend_device_bytes(std::size_t n) {
  const std::size_t clusters = korvex::cluster_count(n);
  const std::size_t internal = clusters - 1;
  return n * (sizeof(unsigned) + sizeof(T)) + (clusters + internal) * sizeof(AABB) + sizeof(unsigned) +
         internal * (sizeof(BVH8Node) + sizeof(TailorCoefficientsF16) + sizeof(LeafPointers)) +
         clusters * sizeof(TailorCoefficientsF16);
}

/// Raises std::runtime_error when n primitives are more than the kernels can address.
void check_primitive_count(std::size_t n);
