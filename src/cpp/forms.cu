// The device kernels' forms of the queries and build stages, and the query launchers, which run the forms this
// process selected (forms.h).
#include <thrust/sequence.h>
#include <thrust/transform.h>
#include <thrust/transform_reduce.h>

#include "forms.h"
#include "kernels/binary2bvh8.h"
#include "kernels/brute_force.h"
#include "kernels/build_binary_tree.h"
#include "kernels/bvh8_m2m.h"
#include "kernels/common.h"
#include "kernels/mesh.h"
#include "thrust_policy.h"

namespace {

// The scene box by a Thrust reduction (waiting for it), the Morton codes by a Thrust transform, and the
// identity order, all on `stream`.
template <class G>
SceneParams morton_codes_by_thrust(G const* elements, unsigned count, std::uint64_t* codes, unsigned* order,
                                   cudaStream_t const& stream) {
  const AABB scene_box = korvex::thrust_step(stream, count, [&](auto policy) {
    return thrust::transform_reduce(policy, elements, elements + count, GeometryToAABB<G>{}, AABB::empty(),
                                    MergeAABB{});
  });
  const SceneParams scene = SceneParams::from_scene_box(scene_box);
  korvex::thrust_step(stream, count, [&](auto policy) {
    thrust::transform(policy, elements, elements + count, codes, GeometryToMorton<G>{scene});
  });
  korvex::thrust_step(stream, count, [&](auto policy) { thrust::sequence(policy, order, order + count); });
  return scene;
}

}  // namespace

namespace korvex {

QueryForms const& kernel_query_forms() {
  static const QueryForms forms{
      {launch_traversal_kernels<Triangle>, launch_brute_force_kernel<Triangle>,
       compute_closest_points_kernel<Triangle>, launch_gradient_kernels<Triangle>},
      {launch_traversal_kernels<PointNormal>, launch_brute_force_kernel<PointNormal>,
       compute_closest_points_kernel<PointNormal>, launch_gradient_kernels<PointNormal>},
      compute_exact_winding_numbers_kernel,
      nullptr,
      true,
  };
  return forms;
}

BuildForms const& kernel_build_forms() {
  static const BuildForms forms{
      {morton_codes_by_thrust<Triangle>, gather_triangles_soa,
       populate_binary_tree_aabb_and_leaf_coefficients<Triangle>, compute_max_distances<Triangle>},
      {morton_codes_by_thrust<Vec3>, gather_point_normals_soa,
       populate_binary_tree_aabb_and_leaf_coefficients<PointNormal>, compute_max_distances<PointNormal>},
      gather_triangles,
      build_binary_topology,
      convert_binary_tree_to_bvh8,
      compute_internal_tailor_coefficients_m2m,
  };
  return forms;
}

}  // namespace korvex

template <class T>
void compute_winding_numbers(ComputeWindingNumbersParams<T> const& params, int device, cudaStream_t const& stream) {
  korvex::selected_query_forms().of<T>().compute(params, device, stream);
}

template <class T>
void compute_brute_force(const Vec3* queries, const float* geometry, unsigned num_queries, unsigned num_primitives,
                         float* out, float epsilon, cudaStream_t stream) {
  korvex::selected_query_forms().of<T>().brute_force(queries, geometry, num_queries, num_primitives, out, epsilon,
                                                     stream);
}

template <class T>
void compute_winding_gradients(WindingGradientParams<T> const& params, int device, cudaStream_t const& stream) {
  korvex::selected_query_forms().of<T>().gradient(params, device, stream);
}

void compute_exact_winding_numbers(ExactQueryParams const& params, int device, cudaStream_t stream) {
  korvex::selected_query_forms().exact(params, device, stream);
}

template <class T>
void compute_closest_points(ClosestPointParams<T> const& params, int device, cudaStream_t stream) {
  korvex::selected_query_forms().of<T>().closest_points(params, device, stream);
}

template void compute_closest_points<Triangle>(ClosestPointParams<Triangle> const&, int, cudaStream_t);
template void compute_closest_points<PointNormal>(ClosestPointParams<PointNormal> const&, int, cudaStream_t);
template void compute_winding_numbers<Triangle>(ComputeWindingNumbersParams<Triangle> const&, int, cudaStream_t const&);
template void compute_winding_numbers<PointNormal>(ComputeWindingNumbersParams<PointNormal> const&, int,
                                                   cudaStream_t const&);
template void compute_brute_force<Triangle>(const Vec3*, const float*, unsigned, unsigned, float*, float, cudaStream_t);
template void compute_brute_force<PointNormal>(const Vec3*, const float*, unsigned, unsigned, float*, float,
                                               cudaStream_t);
template void compute_winding_gradients<Triangle>(WindingGradientParams<Triangle> const&, int, cudaStream_t const&);
template void compute_winding_gradients<PointNormal>(WindingGradientParams<PointNormal> const&, int,
                                                     cudaStream_t const&);
