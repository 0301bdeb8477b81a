#include <cuda_runtime.h>

#include <cstdint>
#include <new>
#include <stdexcept>

#include "korvex_cuda.h"

namespace {

// Surfaces whose buffers take less are not measured against the free memory first: reading the figures costs
// more than such a build (on the CPU device they come from the system's memory files), and a surface that does
// not fit still raises std::bad_alloc, from the first allocation that fails, with every buffer released.
constexpr std::size_t kFreeMemoryCheckedFrom = std::size_t{64} << 20;

// A surface that cannot fit into the device's free memory is refused before anything is allocated, rather
// than after the first buffers have taken what there was.
void require_free_device_memory(std::size_t bytes) {
  if (bytes < kFreeMemoryCheckedFrom) return;
  std::size_t free = 0;
  std::size_t total = 0;
  if (cudaMemGetInfo(&free, &total) != cudaSuccess) {
    cudaGetLastError();  // no figures: the allocations themselves decide
    return;
  }
  if (bytes > free) throw std::bad_alloc();
}

}  // namespace

template <class T>
KorvexBackend<T>::KorvexBackend(std::size_t n, int device) : device(device), count(n) {
  // The buffers, and the build's largest temporary: the primitives' 64-bit Morton codes.
  if (n > 0) require_free_device_memory(backend_device_bytes<T>(n) + n * sizeof(std::uint64_t));
  KORVEX_CUDA_CHECK(cudaStreamCreate(&stream));
  KORVEX_CUDA_CHECK(cudaEventCreate(&build_finished));
  const std::size_t clusters = cluster_count();
  const std::size_t internal = internal_node_count();
  try {
    sorted_indices = DeviceBuffer<unsigned>(n, stream);
    geometry = DeviceBuffer<float>(n * (sizeof(T) / sizeof(float)), stream);
    aabbs = DeviceBuffer<AABB>(clusters + internal, stream);
    node_count = DeviceBuffer<unsigned>(n > 0 ? 1 : 0, stream);  // an empty surface builds nothing
    nodes = DeviceBuffer<BVH8Node>(internal, stream);
    internal_coefficients = DeviceBuffer<TailorCoefficientsF16>(internal, stream);
    leaf_coefficients = DeviceBuffer<TailorCoefficientsF16>(clusters, stream);
    leaf_pointers = DeviceBuffer<LeafPointers>(internal, stream);
  } catch (...) {
    release_device_state();
    throw;
  }
}

template <class T>
KorvexBackend<T>::~KorvexBackend() {
  wait_for_queries();
  release_device_state();
}

// Drains the stream, then releases the event, every buffer in allocation order, and the stream. Runs once:
// from the destructor, or from a constructor that raises.
template <class T>
void KorvexBackend<T>::release_device_state() {
  KORVEX_CUDA_CHECK(cudaStreamSynchronize(stream));
  if (build_finished != nullptr) KORVEX_CUDA_CHECK(cudaEventDestroy(build_finished));
  sorted_indices.reset();
  geometry.reset();
  aabbs.reset();
  node_count.reset();
  nodes.reset();
  internal_coefficients.reset();
  leaf_coefficients.reset();
  leaf_pointers.reset();
  exact_surface.reset();
  child_bounds.reset();
  mesh_indices.reset();
  last_compute.reset();
  KORVEX_CUDA_CHECK(cudaStreamSynchronize(stream));
  if (stream != nullptr) KORVEX_CUDA_CHECK(cudaStreamDestroy(stream));
}

