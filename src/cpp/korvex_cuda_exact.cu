// The exact query entry point: crossings of one ray per query through the tree plus the boundary term, on
// the caller's stream, in chunks of queries with a check for an interrupt request between them. The grid
// geometry and boundary edges are prepared once, by the first exact query or boundary edge count, and what
// the selected form reads beside them (the native engine's boxes and empty cells) by the first exact query.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "kernels/exact_query.h"
#include "korvex_cuda.h"
#include "query_results.h"

namespace {

/// Chunks of exact queries: those of tree walks, but with empty cells they start at 2^17 queries. Most queries
/// are then cell lookups, so such a chunk still ends within milliseconds, and the small first chunks would
/// cost more in starting the workers than in work.
korvex::ChunkSizes exact_chunks(ExactSurface const& surface) {
  korvex::ChunkSizes chunks = korvex::kTreeWalkChunks;
  if (!surface.empty_cells.values.empty()) chunks.first = std::size_t{1} << 17;
  return chunks;
}

}  // namespace

template <class T>
ExactSurface& KorvexBackend<T>::exact_surface_geometry() const {
  if (exact_surface == nullptr) {
    // In order after the build on the private stream; returns when the surface is ready.
    exact_surface =
        std::make_unique<ExactSurface>(build_exact_surface(geometry.get(), count, nodes.get(), leaf_pointers.get(), node_count.get(),
                                                           aabbs.get() + internal_node_count(), stream));
  }
  return *exact_surface;
}

template <class T>
ExactSurface const& KorvexBackend<T>::prepared_exact_surface() const {
  const std::lock_guard<std::mutex> lock(exact_surface_mutex);
  ExactSurface& surface = exact_surface_geometry();
  if (!exact_cells_prepared) {
    if constexpr (std::is_same_v<T, Triangle>) {
      const auto prepare = korvex::selected_query_forms().prepare_exact;
      if (prepare != nullptr) prepare(tree_view(), surface, child_bounds.get());
    }
    exact_cells_prepared = true;
  }
  return surface;
}

template <>
CudaUniquePtr KorvexBackend<Triangle>::exact(const float* queries, std::size_t n, std::size_t stream_handle) const {
  korvex::check_query_count(n);
  CudaDeviceGuard guard(device);
  ExactSurface const& surface = prepared_exact_surface();
  if (count == 0) return brute_force(queries, n, -1.0f, stream_handle);

  const cudaStream_t query_stream = korvex::live_stream(stream_handle);
  const Vec3* user_points = reinterpret_cast<const Vec3*>(queries);
  CudaUniquePtr result = korvex::allocate_result(n, query_stream);
  const bool morton_ordered = korvex::selected_query_forms().exact_in_morton_order;
  const std::size_t chunk_capacity = std::min(n, korvex::kTreeWalkChunks.largest);
  DeviceBuffer<Vec3> placed(chunk_capacity, query_stream);
  DeviceBuffer<unsigned> query_order(morton_ordered ? chunk_capacity : 0, query_stream);
  DeviceBuffer<std::uint64_t> keys(morton_ordered ? chunk_capacity : 0, query_stream);
  DeviceBuffer<unsigned> work_counter(1, query_stream);
  const korvex::QueryEnd query_end(query_stream, [&] { record_query_event(query_stream); });
  korvex::for_each_query_chunk(n, exact_chunks(surface), [&](std::size_t start, std::size_t m) {
    queries_in_frame(user_points + start, m, placed.get(), query_stream);
    if (morton_ordered) morton_query_order(placed.get(), m, keys.get(), query_order.get(), query_stream);
    KORVEX_CUDA_CHECK(cudaStreamWaitEvent(query_stream, build_finished, 0));
    const ExactQueryParams params =
        exact_query_params(tree_view(), surface, placed.get(), query_order.get(), static_cast<unsigned>(m),
                           kAutomaticRay, result.get() + start, work_counter.get());
    compute_exact_winding_numbers(params, device, query_stream);
  });
  return result;
}

template <>
CudaUniquePtr KorvexBackend<PointNormal>::exact(const float*, std::size_t, std::size_t) const {
  throw std::runtime_error(
      "Exact winding numbers need a triangle surface (a soup or a mesh); this engine holds a point cloud.");
}
