// Building the grid copy of a triangle tree's geometry and its boundary edges.
#include <thrust/copy.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/iterator/zip_iterator.h>
#include <thrust/reduce.h>
#include <thrust/sort.h>
#include <thrust/transform.h>
#include <thrust/transform_reduce.h>

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "exact_surface.h"
#include "thrust_policy.h"
#include "tree_shape.h"

namespace {

/// Box of the float coordinates (NaN ignored).
struct CoordinateBounds {
  float lo[3];
  float hi[3];
};

struct TriangleBounds {
  const float* geometry;
  std::uint64_t count;

  __host__ __device__ CoordinateBounds operator()(std::uint64_t i) const {
    CoordinateBounds b{};
    for (int axis = 0; axis < 3; ++axis) {
      const float* c = geometry + axis * count + i;
      b.lo[axis] = fminf(c[0], fminf(c[3 * count], c[6 * count]));
      b.hi[axis] = fmaxf(c[0], fmaxf(c[3 * count], c[6 * count]));
    }
    return b;
  }
};

struct MergeBounds {
  __host__ __device__ CoordinateBounds operator()(CoordinateBounds const& a, CoordinateBounds const& b) const {
    CoordinateBounds m{};
    for (int axis = 0; axis < 3; ++axis) {
      m.lo[axis] = fminf(a.lo[axis], b.lo[axis]);
      m.hi[axis] = fmaxf(a.hi[axis], b.hi[axis]);
    }
    return m;
  }
};

/// Centre at the box centre; the largest half-extent maps to the grid limit (scale 1 for a flat or empty box).
ExactGrid fit_grid(CoordinateBounds const& b) {
  ExactGrid grid{};
  double half = 0.0;
  for (int axis = 0; axis < 3; ++axis) {
    const bool finite = std::isfinite(b.lo[axis]) && std::isfinite(b.hi[axis]);
    grid.center[axis] = finite ? 0.5 * (double(b.lo[axis]) + double(b.hi[axis])) : 0.0;
    grid.lo[axis] = b.lo[axis];
    grid.hi[axis] = b.hi[axis];
    if (finite) half = std::fmax(half, 0.5 * (double(b.hi[axis]) - double(b.lo[axis])));
  }
  grid.scale = half > 0.0 ? kExactVertexLimit / half : 1.0;
  return grid;
}

struct SnapTriangle {
  const float* geometry;
  std::uint64_t count;
  ExactGrid grid;

  __host__ __device__ GridTriangle operator()(std::uint64_t i) const {
    GridTriangle t{};
    for (int k = 0; k < 9; ++k) t.v[k] = grid.snap_vertex(geometry[k * count + i], k % 3);
    return t;
  }
};

/// An undirected edge: its endpoints in lexicographic order (the key), with their float coordinates.
struct EdgeKey {
  int lo[3];
  int hi[3];
  float real_lo[3];
  float real_hi[3];
};

__host__ __device__ inline bool lexicographically_less(const int* a, const int* b) {
  for (int k = 0; k < 3; ++k) {
    if (a[k] != b[k]) return a[k] < b[k];
  }
  return false;
}

struct EdgeKeyLess {
  __host__ __device__ bool operator()(EdgeKey const& a, EdgeKey const& b) const {
    if (lexicographically_less(a.lo, b.lo)) return true;
    if (lexicographically_less(b.lo, a.lo)) return false;
    return lexicographically_less(a.hi, b.hi);
  }
};

struct EdgeKeyEqual {
  __host__ __device__ bool operator()(EdgeKey const& a, EdgeKey const& b) const {
    return !EdgeKeyLess{}(a, b) && !EdgeKeyLess{}(b, a);
  }
};

/// Directed edge e of triangle e / 3 (u -> v with k = e % 3: v_k -> v_{k+1}) as its key; the orientation
/// (+1 when u is the lexicographically smaller endpoint, -1 otherwise, 0 for a degenerate edge) goes to
/// `orientation`.
struct DirectedEdge {
  const GridTriangle* triangles;
  const float* geometry;
  std::uint64_t count;
  int* orientation;

  __host__ __device__ EdgeKey operator()(std::uint64_t e) const {
    const std::uint64_t triangle = e / 3;
    const GridTriangle& t = triangles[triangle];
    const int k = static_cast<int>(e % 3);
    const int next = (k + 1) % 3;
    const int* u = t.v + 3 * k;
    const int* v = t.v + 3 * next;
    const bool forward = lexicographically_less(u, v);
    orientation[e] = forward ? 1 : (lexicographically_less(v, u) ? -1 : 0);
    const int* lo = forward ? u : v;
    const int* hi = forward ? v : u;
    const int real_lo = forward ? k : next;
    const int real_hi = forward ? next : k;
    const auto real = [&](int vertex, int axis) { return geometry[(3 * vertex + axis) * count + triangle]; };
    return {{lo[0], lo[1], lo[2]},
            {hi[0], hi[1], hi[2]},
            {real(real_lo, 0), real(real_lo, 1), real(real_lo, 2)},
            {real(real_hi, 0), real(real_hi, 1), real(real_hi, 2)}};
  }
};

struct IsBoundary {
  __host__ __device__ bool operator()(int net) const { return net != 0; }
};

/// The edge oriented by the sign of its net count, weighted by its magnitude.
struct OrientEdge {
  __host__ __device__ BoundaryEdge operator()(EdgeKey const& key, int net) const {
    const int* from = net > 0 ? key.lo : key.hi;
    const int* to = net > 0 ? key.hi : key.lo;
    const float* real_from = net > 0 ? key.real_lo : key.real_hi;
    const float* real_to = net > 0 ? key.real_hi : key.real_lo;
    return {{from[0], from[1], from[2]},
            {to[0], to[1], to[2]},
            net > 0 ? net : -net,
            {real_from[0], real_from[1], real_from[2]},
            {real_to[0], real_to[1], real_to[2]}};
  }
};

struct PadNodeBox {
  float margin;
  __host__ __device__ RayBox operator()(BVH8Node const& node) const {
    return RayBox::padded(node.bounds_min, node.bounds_max, margin);
  }
};

struct PadClusterBox {
  float margin;
  __host__ __device__ RayBox operator()(AABB const& box) const {
    return RayBox::padded(box.bounds_min, box.bounds_max, margin);
  }
};

template <class T>
DeviceBuffer<T> to_device(std::vector<T> const& values, cudaStream_t stream) {
  DeviceBuffer<T> copy(values.size(), stream);
  if (!values.empty()) {
    KORVEX_CUDA_CHECK(cudaMemcpyAsync(copy.get(), values.data(), values.size() * sizeof(T), cudaMemcpyHostToDevice, stream));
  }
  return copy;
}

/// The boundary tree over the surface's `edges` (device memory), built on the host, with the edges in its
/// leaves' order.
void add_boundary_tree(ExactSurface& surface, const BoundaryEdge* edges, cudaStream_t stream) {
  std::vector<BoundaryEdge> host_edges(surface.edge_count);
  if (!host_edges.empty()) {
    KORVEX_CUDA_CHECK(cudaMemcpyAsync(host_edges.data(), edges, host_edges.size() * sizeof(BoundaryEdge),
                                      cudaMemcpyDeviceToHost, stream));
  }
  KORVEX_CUDA_CHECK(cudaStreamSynchronize(stream));
  const BoundaryTree tree = build_boundary_tree(std::move(host_edges));
  surface.edges = to_device(tree.edges, stream);
  surface.boundary_nodes = to_device(tree.nodes, stream);
  surface.boundary_node_count = tree.nodes.size();
  surface.boundary_ports = to_device(tree.ports, stream);
  KORVEX_CUDA_CHECK(cudaStreamSynchronize(stream));
}

}  // namespace

ExactSurface build_exact_surface(const float* geometry, std::size_t count, const BVH8Node* nodes,
                                 const LeafPointers* /*leaf_pointers*/, const unsigned* device_node_count,
                                 const AABB* cluster_aabbs, cudaStream_t stream) {
  ExactSurface surface;
  if (count == 0) return surface;
  KORVEX_CUDA_CHECK(
      cudaMemcpyAsync(&surface.node_count, device_node_count, sizeof(unsigned), cudaMemcpyDeviceToHost, stream));
  const thrust::counting_iterator<std::uint64_t> first(0);
  const float inf = INFINITY;
  const CoordinateBounds empty{{inf, inf, inf}, {-inf, -inf, -inf}};
  surface.grid = fit_grid(thrust::transform_reduce(korvex::thrust_on(stream), first, first + count,
                                                   TriangleBounds{geometry, count}, empty, MergeBounds{}));

  KORVEX_CUDA_CHECK(cudaStreamSynchronize(stream));  // the node count
  const float margin = surface.grid.culling_margin();
  const std::size_t clusters = korvex::cluster_count(count);
  surface.node_boxes = DeviceBuffer<RayBox>(surface.node_count, stream);
  thrust::transform(korvex::thrust_on(stream), nodes, nodes + surface.node_count, surface.node_boxes.get(),
                    PadNodeBox{margin});
  surface.cluster_boxes = DeviceBuffer<RayBox>(clusters, stream);
  thrust::transform(korvex::thrust_on(stream), cluster_aabbs, cluster_aabbs + clusters, surface.cluster_boxes.get(),
                    PadClusterBox{margin});

  surface.triangles = DeviceBuffer<GridTriangle>(count, stream);
  thrust::transform(korvex::thrust_on(stream), first, first + count, surface.triangles.get(),
                    SnapTriangle{geometry, count, surface.grid});

  const std::size_t directed = 3 * count;
  DeviceBuffer<EdgeKey> keys(directed, stream);
  DeviceBuffer<int> orientation(directed, stream);
  thrust::transform(korvex::thrust_on(stream), first, first + directed, keys.get(),
                    DirectedEdge{surface.triangles.get(), geometry, count, orientation.get()});
  thrust::stable_sort_by_key(korvex::thrust_on(stream), keys.get(), keys.get() + directed, orientation.get(), EdgeKeyLess{});
  DeviceBuffer<EdgeKey> unique_keys(directed, stream);
  DeviceBuffer<int> net(directed, stream);
  const auto reduced = thrust::reduce_by_key(korvex::thrust_on(stream), keys.get(), keys.get() + directed,
                                             orientation.get(), unique_keys.get(), net.get(), EdgeKeyEqual{});
  const std::size_t distinct = static_cast<std::size_t>(reduced.first - unique_keys.get());
  keys.reset();
  orientation.reset();

  // Keep the pairs whose counts do not cancel, then orient and weight them.
  DeviceBuffer<EdgeKey> boundary_keys(distinct, stream);
  DeviceBuffer<int> boundary_net(distinct, stream);
  const auto kept = thrust::copy_if(
      korvex::thrust_on(stream), thrust::make_zip_iterator(unique_keys.get(), net.get()),
      thrust::make_zip_iterator(unique_keys.get() + distinct, net.get() + distinct), net.get(),
      thrust::make_zip_iterator(boundary_keys.get(), boundary_net.get()), IsBoundary{});
  surface.edge_count = static_cast<std::size_t>(thrust::get<0>(kept.get_iterator_tuple()) - boundary_keys.get());
  DeviceBuffer<BoundaryEdge> edges(surface.edge_count, stream);
  thrust::transform(korvex::thrust_on(stream), boundary_keys.get(), boundary_keys.get() + surface.edge_count,
                    boundary_net.get(), edges.get(), OrientEdge{});
  add_boundary_tree(surface, edges.get(), stream);
  return surface;
}
