// The CPU build's table of forms (forms.h): the native query engine (src/cpu_engine) and the native build
// stages (src/cpu_build), and the choice between them and the kernels, which KORVEX_QUERY_ENGINE and
// KORVEX_BUILD_STAGES make once per process. The native forms are complete on return, so they ignore the stream.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "cpu_build/native_build_stages.h"
#include "cpu_engine/native_engine.h"
#include "forms.h"

namespace korvex {

namespace {

// The query forms for one primitive type. The lambdas capture nothing and only adapt the table's
// signatures to the native engine's; the unnamed int is dropped because the engine takes no such
// argument. The entries are positional, so their order must follow the members of
// PrimitiveQueryForms.
template <class T>
PrimitiveQueryForms<T> native_primitive_queries() {
  return {[](ComputeWindingNumbersParams<T> const& params, int, cudaStream_t const& stream) {
            cpu_engine::compute_fine_winding_numbers(params, stream);
          },
          [](const Vec3* queries, const float* geometry, unsigned num_queries, unsigned num_primitives, float* out,
             float epsilon, cudaStream_t stream) {
            // T is spelled out because the geometry arrives as plain floats, from which it cannot
            // be deduced.
            cpu_engine::compute_brute_force<T>(queries, geometry, num_queries, num_primitives, out, epsilon, stream);
          },
          [](ClosestPointParams<T> const& params, int, cudaStream_t) { cpu_engine::compute_closest_points(params); },
          [](WindingGradientParams<T> const& params, int, cudaStream_t const&) {
            cpu_engine::compute_winding_gradients(params);
          }};
}

// The build stages for one primitive type. The gather step comes in from the caller because its
// signature differs by type: triangles have one source array, while points have separate positions
// and normals.
template <class T>
PrimitiveBuildForms<T> native_primitive_stages(typename BuildInput<T>::SortedGather sorted_gather) {
  return {[](typename BuildInput<T>::Element const* elements, unsigned count, std::uint64_t* codes, unsigned* order,
             cudaStream_t const&) { return cpu_build::morton_codes(elements, count, codes, order); },
          sorted_gather,
          [](float const* geometry, TailorCoefficientsF16* leaf_coefficients, unsigned num_leaves,
             BinaryNode const* binary_nodes, AABB* aabbs, unsigned const* parents, float* weights, unsigned n,
             cudaStream_t const&) {
            // As with the brute-force query, only the explicit T tells this stage how to read the
            // float geometry.
            cpu_build::populate_binary_tree_aabb_and_leaf_coefficients<T>(geometry, leaf_coefficients, num_leaves,
                                                                          binary_nodes, aabbs, parents, weights, n);
          },
          [](BVH8Node* nodes, float const* geometry, unsigned const* leaf_parents, unsigned const* node_parents,
             float* distances, unsigned num_primitives, unsigned node_count, cudaStream_t const&) {
            cpu_build::compute_max_distances<T>(nodes, geometry, leaf_parents, node_parents, distances, num_primitives,
                                                node_count);
          }};
}

}  // namespace

// Unset and empty both select the native forms. The comparison is exact, so "Native" or a trailing
// space throws instead of quietly falling back to a default.
bool environment_selects_native(const char* variable) {
  const char* value = std::getenv(variable);
  // A std::string must not be built from a null pointer, which getenv returns for an unset
  // variable.
  const std::string name = value == nullptr ? "" : value;
  if (name.empty() || name == "native") return true;
  if (name == "kernels") return false;
  throw std::runtime_error(std::string(variable) + " must be 'native' or 'kernels', not '" + name + "'.");
}

QueryForms const& native_query_forms() {
  // Built on the first call, and only once even if several threads arrive together. The returned
  // reference stays valid for later calls, so callers may keep a pointer to the table.
  static const QueryForms forms{
      native_primitive_queries<Triangle>(),
      native_primitive_queries<PointNormal>(),
      [](ExactQueryParams const& params, int, cudaStream_t) { cpu_engine::compute_exact_winding_numbers(params); },
      cpu_engine::prepare_exact,
      false,
  };
  return forms;
}

BuildForms const& native_build_forms() {
  // The two primitive types share their stage template and differ here only in the gather lambda.
  // The entries after them take no primitive type: they work on vertices and indices, keys, or
  // nodes, boxes and coefficients.
  static const BuildForms forms{
      native_primitive_stages<Triangle>(
          [](float const* triangles, unsigned const* indices, float* soa, unsigned n, cudaStream_t const&) {
            cpu_build::gather_triangles_soa(triangles, indices, soa, n);
          }),
      native_primitive_stages<PointNormal>(
          [](float const* points, float const* normals, unsigned const* indices, float* soa, unsigned n,
             cudaStream_t const&) { cpu_build::gather_point_normals_soa(points, normals, indices, soa, n); }),
      [](const float* vertices, const unsigned* indices, unsigned num_triangles, float* triangles,
         cudaStream_t const&) { cpu_build::gather_triangles(vertices, indices, num_triangles, triangles); },
      [](std::uint64_t const* keys, BinaryNode* binary_nodes, unsigned* parents, unsigned num_leaves,
         cudaStream_t const&) { cpu_build::build_binary_topology(keys, binary_nodes, parents, num_leaves); },
      [](ConvertBinary2BVH8Params params, int, cudaStream_t const&) { cpu_build::convert_binary_tree_to_bvh8(params); },
      [](BVH8Node* nodes, unsigned const* node_parents, AABB const* leaf_aabbs,
         TailorCoefficientsF16 const* leaf_coefficients, unsigned const* leaf_parents,
         LeafPointers const* leaf_pointers, TailorCoefficientsF16* internal_coefficients, TailorCoefficients* scratch,
         unsigned const* child_counts, unsigned num_leaves, unsigned* counters, cudaStream_t const&) {
        // Many neighbouring arguments are pointers to unsigned, so the compiler would not notice
        // if two of them, such as node_parents and leaf_parents, were swapped.
        cpu_build::compute_internal_tailor_coefficients_m2m(nodes, node_parents, leaf_aabbs, leaf_coefficients,
                                                            leaf_parents, leaf_pointers, internal_coefficients, scratch,
                                                            child_counts, num_leaves, counters);
      },
  };
  return forms;
}

QueryForms const& selected_query_forms() {
  // The static reference fixes the choice at the first call; changing the variable later has no
  // effect. If the value is invalid, the exception leaves the reference uninitialised, so the next
  // call reads the variable again and can still succeed.
  static QueryForms const& forms =
      environment_selects_native("KORVEX_QUERY_ENGINE") ? native_query_forms() : kernel_query_forms();
  return forms;
}

BuildForms const& selected_build_forms() {
  // Read from its own variable, independently of the query choice, so a tree built by the kernels
  // may be queried by the native engine and the other way round. Both sets of build stages must
  // therefore produce data that either query engine can read.
  static BuildForms const& forms =
      environment_selects_native("KORVEX_BUILD_STAGES") ? native_build_forms() : kernel_build_forms();
  return forms;
}

}  // namespace korvex
