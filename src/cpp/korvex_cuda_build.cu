// The build pipeline, on the backend's private stream: Morton order, binary radix tree with the leaf
// expansions, BVH8, radii, internal expansions. Each temporary is released as soon as its last reader is queued, and by
// its owner when a step raises.
#include <thrust/fill.h>
#include <thrust/gather.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/iterator/transform_iterator.h>
#include <thrust/sort.h>

#include <cstdint>
#include <utility>

#include "interrupt.h"
#include "korvex_cuda.h"
#include "native_child_bounds.h"
#include "thrust_policy.h"

namespace {

// Sorted position of the first primitive of leaf cluster c.
struct FirstOfCluster {
  __host__ __device__ unsigned operator()(unsigned c) const { return c * korvex::kClusterSize; }
};

}  // namespace

/// What the BVH8 conversion leaves for the radius and expansion steps.
template <class T>
struct KorvexBackend<T>::Bvh8SideArrays {
  DeviceBuffer<unsigned> node_parents;  // C - 1
  DeviceBuffer<unsigned> leaf_parents;  // C
  DeviceBuffer<unsigned> child_counts;  // C - 1
  unsigned node_count;                  // host copy
};

template <class T>
template <class G, class GatherSorted>
void KorvexBackend<T>::build(const G* elements, GatherSorted gather_sorted) {
  if (count > 0) {
    // An interrupt request is honoured between the stages; the factory then destroys the backend.
    korvex::throw_if_interrupted();
    // The scene box, the Morton codes and sorted_indices, the primitives' order.
    DeviceBuffer<std::uint64_t> codes = sort_into_morton_order(elements);
    korvex::throw_if_interrupted();
    gather_sorted();  // the primitives into geometry, in Morton order
    // The binary radix tree over one key per leaf cluster, with the leaf boxes and expansions.
    DeviceBuffer<BinaryNode> binary_nodes = build_binary_tree(cluster_keys(std::move(codes)));
    korvex::throw_if_interrupted();
    // The binary tree collapsed into the BVH8 nodes and their leaf slots.
    Bvh8SideArrays side_arrays = convert_to_bvh8(std::move(binary_nodes));
    compute_node_radii(side_arrays);                  // each node's radius over the primitives below it
    compute_node_expansions(std::move(side_arrays));  // each node's expansion from its children's
  }
  // The CPU build's side structure for its native engine: each node's children as spheres.
  child_bounds = korvex::cpu_engine::build_child_bounds(tree_view());
  // Queries on other streams wait for this.
  KORVEX_CUDA_CHECK(cudaEventRecord(build_finished, stream));
}

template <class T>
template <class G>
void KorvexBackend<T>::initializeMortonCodes(const G* elements, std::uint64_t* codes) {
  scene_params =
      build_forms->of<T>().morton_codes(elements, static_cast<unsigned>(count), codes, sorted_indices.get(), stream);
}

template <class T>
template <class G>
DeviceBuffer<std::uint64_t> KorvexBackend<T>::sort_into_morton_order(const G* elements) {
  DeviceBuffer<std::uint64_t> codes(count, stream);
  initializeMortonCodes(elements, codes.get());
  korvex::thrust_step(stream, count, [&](auto policy) {
    thrust::stable_sort_by_key(policy, codes.get(), codes.get() + count, sorted_indices.get());
  });
  return codes;
}

template <class T>
DeviceBuffer<std::uint64_t> KorvexBackend<T>::cluster_keys(DeviceBuffer<std::uint64_t> sorted_codes) {
  const auto clusters = static_cast<unsigned>(cluster_count());
  DeviceBuffer<std::uint64_t> keys(clusters, stream);
  const auto first_of_cluster =
      thrust::make_transform_iterator(thrust::counting_iterator<unsigned>(0), FirstOfCluster{});
  korvex::thrust_step(stream, clusters, [&](auto policy) {
    thrust::gather(policy, first_of_cluster, first_of_cluster + clusters, sorted_codes.get(), keys.get());
  });
  return keys;
}

// The binary radix tree over the cluster keys, then the leaf boxes and expansions and, bottom-up, the boxes and
// centres of the binary nodes.
template <class T>
DeviceBuffer<BinaryNode> KorvexBackend<T>::build_binary_tree(DeviceBuffer<std::uint64_t> keys) {
  const auto clusters = static_cast<unsigned>(cluster_count());
  const auto internal = static_cast<unsigned>(internal_node_count());
  DeviceBuffer<BinaryNode> binary_nodes(internal, stream);
  DeviceBuffer<unsigned> parents(clusters + internal, stream);
  build_forms->binary_topology(keys.get(), binary_nodes.get(), parents.get(), clusters, stream);
  keys.reset();

  DeviceBuffer<float> weights(internal, stream);
  korvex::thrust_step(stream, internal,
                      [&](auto policy) { thrust::fill(policy, weights.get(), weights.get() + internal, 0.0f); });
  build_forms->of<T>().leaf_stage(geometry.get(), leaf_coefficients.get(), clusters, binary_nodes.get(), aabbs.get(),
                                  parents.get(), weights.get(), static_cast<unsigned>(count), stream);
  return binary_nodes;
}

// Collapses the binary tree into nodes, leaf_pointers and node_count, and brings the node count to the host.
template <class T>
auto KorvexBackend<T>::convert_to_bvh8(DeviceBuffer<BinaryNode> binary_nodes) -> Bvh8SideArrays {
  const auto clusters = static_cast<unsigned>(cluster_count());
  const auto internal = static_cast<unsigned>(internal_node_count());
  DeviceBuffer<unsigned> queue_a(internal, stream);
  DeviceBuffer<unsigned> queue_b(internal, stream);
  Bvh8SideArrays side_arrays{{}, {}, {}, 0};
  side_arrays.node_parents = DeviceBuffer<unsigned>(internal, stream);
  DeviceBuffer<unsigned> level_counter(1, stream);
  side_arrays.leaf_parents = DeviceBuffer<unsigned>(clusters, stream);
  side_arrays.child_counts = DeviceBuffer<unsigned>(internal, stream);
  const ConvertBinary2BVH8Params params{queue_a.get(),
                                        queue_b.get(),
                                        side_arrays.node_parents.get(),
                                        level_counter.get(),
                                        clusters,
                                        aabbs.get(),
                                        binary_nodes.get(),
                                        side_arrays.child_counts.get(),
                                        side_arrays.leaf_parents.get(),
                                        nodes.get(),
                                        leaf_pointers.get(),
                                        node_count.get()};
  build_forms->bvh8_collapse(params, device, stream);
  queue_a.reset();
  queue_b.reset();
  level_counter.reset();
  binary_nodes.reset();
  KORVEX_CUDA_CHECK(
      cudaMemcpyAsync(&side_arrays.node_count, node_count.get(), sizeof(unsigned), cudaMemcpyDeviceToHost, stream));
  return side_arrays;
}

// Exact radius of every BVH8 node from the primitives below it, stored in binary16.
template <class T>
void KorvexBackend<T>::compute_node_radii(Bvh8SideArrays const& side_arrays) {
  const unsigned node_total = side_arrays.node_count;
  DeviceBuffer<float> distances(node_total, stream);
  korvex::thrust_step(stream, node_total,
                      [&](auto policy) { thrust::fill(policy, distances.get(), distances.get() + node_total, 0.0f); });
  build_forms->of<T>().node_radii(nodes.get(), geometry.get(), side_arrays.leaf_parents.get(),
                                  side_arrays.node_parents.get(), distances.get(), static_cast<unsigned>(count),
                                  node_total, stream);
}

// Expansion of every BVH8 node from its children's, bottom-up.
template <class T>
void KorvexBackend<T>::compute_node_expansions(Bvh8SideArrays side_arrays) {
  const auto internal = static_cast<unsigned>(internal_node_count());
  DeviceBuffer<unsigned> counters(internal, stream);
  korvex::thrust_step(stream, internal,
                      [&](auto policy) { thrust::fill(policy, counters.get(), counters.get() + internal, 0u); });
  DeviceBuffer<TailorCoefficients> scratch(internal, stream);
  build_forms->node_expansions(nodes.get(), side_arrays.node_parents.get(), aabbs.get() + internal,
                               leaf_coefficients.get(), side_arrays.leaf_parents.get(), leaf_pointers.get(),
                               internal_coefficients.get(), scratch.get(), side_arrays.child_counts.get(),
                               static_cast<unsigned>(cluster_count()), counters.get(), stream);
  scratch.reset();
  counters.reset();
  side_arrays.node_parents.reset();
  side_arrays.leaf_parents.reset();
  side_arrays.child_counts.reset();
}

// Both builds first choose the frame from the input's box and, unless it is the identity, build from a copy of
// the input mapped into it.
template <>
void KorvexBackend<Triangle>::initialize_triangle_data(const float* triangles) {
  const DeviceBuffer<Vec3> placed = place_in_frame(reinterpret_cast<const Vec3*>(triangles), 3 * count);
  if (placed.get() != nullptr) triangles = reinterpret_cast<const float*>(placed.get());
  build(reinterpret_cast<const Triangle*>(triangles), [&] {
    build_forms->triangles.sorted_gather(triangles, sorted_indices.get(), geometry.get(), static_cast<unsigned>(count),
                                         stream);
  });
}

template <>
void KorvexBackend<PointNormal>::initialize_point_data(const float* points, const float* normals) {
  const DeviceBuffer<Vec3> placed_points = place_in_frame(reinterpret_cast<const Vec3*>(points), count);
  const DeviceBuffer<Vec3> placed_normals = areas_in_frame(reinterpret_cast<const Vec3*>(normals), count);
  if (placed_points.get() != nullptr) {
    points = reinterpret_cast<const float*>(placed_points.get());
    normals = reinterpret_cast<const float*>(placed_normals.get());
  }
  build(reinterpret_cast<const Vec3*>(points), [&] {
    build_forms->points.sorted_gather(points, normals, sorted_indices.get(), geometry.get(),
                                      static_cast<unsigned>(count), stream);
  });
}
