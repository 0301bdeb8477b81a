// The factories: each makes the input's device current, writes its trace line, refuses counts the kernels
// cannot address, devices that cannot work and coordinates that are not finite, constructs the backend and runs
// its build. A backend whose build raises is destroyed before the exception leaves.
#include <thrust/logical.h>
#include <thrust/reduce.h>

#include <cstdint>
#include <cstdio>
#include <cuda/functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "build_threads.h"
#include "korvex_cuda.h"
#include "mesh_indices.h"
#include "thrust_policy.h"

namespace {

void trace(const char* line) {
  std::puts(line);
  std::fflush(stdout);
}

void check_mesh_triangle_count(std::size_t triangle_count) {
  if (triangle_count > kMaxMeshTriangles) {
    throw std::runtime_error("Too many triangles: " + std::to_string(triangle_count) + " (at most " +
                             std::to_string(kMaxMeshTriangles) + " are supported for an indexed mesh).");
  }
}

// Largest of the 3n indices (0 for none), on the legacy default stream.
unsigned max_index(const unsigned int* triangle_indices, std::size_t triangle_count) {
  return korvex::thrust_step(0, 3 * triangle_count, [&](auto policy) {
    return thrust::reduce(policy, triangle_indices, triangle_indices + 3 * triangle_count, 0u,
                          cuda::maximum<unsigned>{});
  });
}

// True for NaN and both infinities: x - x is 0 for every finite float, NaN otherwise.
struct NotFinite {
  __host__ __device__ bool operator()(float x) const { return !(x - x == 0.0f); }
};

// Refuses input whose `count` floats hold a NaN or an infinity, on the legacy default stream: a NaN corner makes
// every answer NaN or meaningless, and a float64 value beyond float32's range has arrived here as an infinity.
void require_finite(const float* values, std::size_t count, const char* what) {
  const bool refused = count != 0 && korvex::thrust_step(0, count, [&](auto policy) {
                         return thrust::any_of(policy, values, values + count, NotFinite{});
                       });
  if (refused) {
    throw std::invalid_argument(std::string(what) +
                                " must be finite: found NaN or infinity (or a value beyond the float32 range, "
                                "which becomes infinity when converted to float32).");
  }
}

}  // namespace

void check_primitive_count(std::size_t n) {
  if (n > kMaxPrimitiveCount) {
    throw std::runtime_error("Too many primitives: " + std::to_string(n) + " (at most " +
                             std::to_string(kMaxPrimitiveCount) + " are supported).");
  }
}

template <class T>
template <class Fill>
std::unique_ptr<KorvexBackend<T>> KorvexBackend<T>::create(const char* trace_line, void (*check_count)(std::size_t),
                                                           std::size_t n, int device, Fill fill) {
  CudaDeviceGuard guard(device);
  if (trace_line != nullptr) trace(trace_line);
  check_count(n);
  korvex_cuda::require_usable_device(device);
  auto backend = std::make_unique<KorvexBackend>(n, device);
  const korvex::BuildThreads threads(n);
  fill(*backend);
  return backend;
}

template <>
std::unique_ptr<KorvexBackend<Triangle>> KorvexBackend<Triangle>::CreateFromTriangles(const float* triangles,
                                                                                      std::size_t n, int device) {
  return create("CreateFromTriangles!", check_primitive_count, n, device, [&](KorvexBackend& backend) {
    require_finite(triangles, 9 * n, "Triangle coordinates");
    backend.initialize_triangle_data(triangles);
  });
}

template <>
std::unique_ptr<KorvexBackend<PointNormal>> KorvexBackend<PointNormal>::CreateFromPoints(const float* points,
                                                                                         const float* normals,
                                                                                         std::size_t n, int device) {
  return create("CreateFromPoints!", check_primitive_count, n, device, [&](KorvexBackend& backend) {
    require_finite(points, 3 * n, "Point coordinates");
    require_finite(normals, 3 * n, "Normals");
    backend.initialize_point_data(points, normals);
  });
}

template <>
std::unique_ptr<KorvexBackend<PointNormal>> KorvexBackend<PointNormal>::create_quietly(const float* points,
                                                                                       const float* normals,
                                                                                       std::size_t n, int device) {
  return create(nullptr, check_primitive_count, n, device,
                [&](KorvexBackend& backend) { backend.initialize_point_data(points, normals); });
}

template <>
std::unique_ptr<KorvexBackend<PointNormal>> KorvexBackend<PointNormal>::CreateForSolver(const float* points,
                                                                                        std::size_t n, int device) {
  return create(nullptr, check_primitive_count, n, device, [&](KorvexBackend& backend) {
    require_finite(points, 3 * n, "Point coordinates");
    // Zero normals on the legacy default stream, which the backend's blocking stream is ordered after.
    DeviceBuffer<float> zero_normals(3 * n, 0);
    korvex_cuda::thrust_fill_float(zero_normals.get(), 3 * n, 0.0f);
    backend.initialize_point_data(points, zero_normals.get());
  });
}

template <>
std::unique_ptr<KorvexBackend<Triangle>> KorvexBackend<Triangle>::CreateFromMesh(const float* vertices,
                                                                                 std::size_t vertex_count,
                                                                                 const unsigned int* triangle_indices,
                                                                                 std::size_t triangle_count,
                                                                                 int device) {
  return create("CreateFromMesh!", check_mesh_triangle_count, triangle_count, device, [&](KorvexBackend& backend) {
    require_finite(vertices, 3 * vertex_count, "Vertex coordinates");
    backend.initialize_mesh_data(vertices, vertex_count, triangle_indices);
  });
}

template <>
std::unique_ptr<KorvexBackend<Triangle>> KorvexBackend<Triangle>::CreateFromMesh(const float* vertices,
                                                                                 std::size_t vertex_count,
                                                                                 IntegerIndices const& triangle_indices,
                                                                                 std::size_t triangle_count,
                                                                                 int device) {
  // The backend first: it refuses a mesh the device cannot hold before the narrowed copy is made.
  return create("CreateFromMesh!", check_mesh_triangle_count, triangle_count, device, [&](KorvexBackend& backend) {
    require_finite(vertices, 3 * vertex_count, "Vertex coordinates");
    const DeviceBuffer<unsigned> narrowed = narrow_indices(triangle_indices, vertex_count);
    backend.initialize_mesh_data(vertices, vertex_count, narrowed.get());
  });
}

template <>
void KorvexBackend<Triangle>::initialize_mesh_data(const float* vertices, std::size_t vertex_count,
                                                   const unsigned int* triangle_indices) {
  mesh_vertex_count = vertex_count;
  if (count == 0) {  // no index to check: an empty surface
    initialize_triangle_data(nullptr);
    return;
  }
  const std::uint64_t largest = max_index(triangle_indices, count);
  if (largest >= vertex_count) throw_index_beyond_vertices(vertex_count, std::to_string(largest));
  // Kept for the gradients with respect to the vertices.
  mesh_indices = DeviceBuffer<unsigned>(3 * count, stream);
  KORVEX_CUDA_CHECK(cudaMemcpyAsync(mesh_indices.get(), triangle_indices, 3 * count * sizeof(unsigned),
                                    cudaMemcpyDeviceToDevice, stream));
  DeviceBuffer<float> soup(9 * count, stream);
  build_forms->mesh_gather(vertices, triangle_indices, static_cast<unsigned>(count), soup.get(), stream);
  initialize_triangle_data(soup.get());
}
