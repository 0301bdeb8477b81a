#pragma once
// KorvexBackendTestAccess: what tests reach of a backend beyond its public interface: its stream, build event,
// frame and scene box, the buffers its tree view does not show or shows read-only, the build's first stage
// run on its own, and the whole build with its stages in chosen forms. KorvexBackend declares it a friend.
#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "forms.h"
#include "korvex_cuda.h"

struct KorvexBackendTestAccess {
  template <class T>
  static cudaStream_t stream(KorvexBackend<T> const& backend) {
    return backend.stream;
  }
  template <class T>
  static cudaEvent_t build_finished(KorvexBackend<T> const& backend) {
    return backend.build_finished;
  }
  template <class T>
  static Frame const& frame(KorvexBackend<T> const& backend) {
    return backend.frame;
  }
  template <class T>
  static SceneParams const& scene_params(KorvexBackend<T> const& backend) {
    return backend.scene_params;
  }
  template <class T>
  static std::size_t cluster_count(KorvexBackend<T> const& backend) {
    return backend.cluster_count();
  }

  // The buffers (null until allocated); their contents are writable, so that tests can damage a built tree.
  template <class T>
  static DeviceBuffer<unsigned> const& sorted_indices(KorvexBackend<T> const& backend) {
    return backend.sorted_indices;
  }
  /// All 2C - 1 boxes: the internal binary nodes', then the leaf clusters'.
  template <class T>
  static DeviceBuffer<AABB> const& aabbs(KorvexBackend<T> const& backend) {
    return backend.aabbs;
  }
  template <class T>
  static DeviceBuffer<unsigned> const& node_count(KorvexBackend<T> const& backend) {
    return backend.node_count;
  }
  template <class T>
  static DeviceBuffer<BVH8Node> const& nodes(KorvexBackend<T> const& backend) {
    return backend.nodes;
  }
  template <class T>
  static DeviceBuffer<LeafPointers> const& leaf_pointers(KorvexBackend<T> const& backend) {
    return backend.leaf_pointers;
  }

  /// The exact surface as prepared so far: null before the first exact call or boundary edge count.
  static ExactSurface const* exact_surface(KorvexBackend<Triangle> const& backend) {
    return backend.exact_surface.get();
  }

  /// The build's first stage on `elements` (count of them): sorted Morton codes, filling sorted_indices.
  template <class T, class G>
  static DeviceBuffer<std::uint64_t> sort_into_morton_order(KorvexBackend<T>& backend, const G* elements) {
    return backend.sort_into_morton_order(elements);
  }
  template <class T>
  static DeviceBuffer<std::uint64_t> cluster_keys(KorvexBackend<T>& backend, DeviceBuffer<std::uint64_t> codes) {
    return backend.cluster_keys(std::move(codes));
  }

  /// The build of a backend constructed for n primitives, from 9n triangle floats (device memory), with its
  /// stages in `forms`.
  static void build_triangles(KorvexBackend<Triangle>& backend, const float* triangles,
                              korvex::BuildForms const& forms) {
    backend.build_forms = &forms;
    backend.initialize_triangle_data(triangles);
  }
  /// The same from an indexed mesh of n triangles (vertex_count vertices, 3n indices).
  static void build_mesh(KorvexBackend<Triangle>& backend, const float* vertices, std::size_t vertex_count,
                         const unsigned* indices, korvex::BuildForms const& forms) {
    backend.build_forms = &forms;
    backend.initialize_mesh_data(vertices, vertex_count, indices);
  }
  /// The same for points and their scaled normals (3n floats each).
  static void build_points(KorvexBackend<PointNormal>& backend, const float* points, const float* normals,
                           korvex::BuildForms const& forms) {
    backend.build_forms = &forms;
    backend.initialize_point_data(points, normals);
  }
};
