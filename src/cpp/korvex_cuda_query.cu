// The query entry points: approximate evaluation through the tree and exact evaluation by brute force, all
// work queued on the caller's stream in chunks of queries, with a check for an interrupt request between
// chunks. Queries and epsilon are mapped into the build's frame first, so the kernels only ever see frame
// coordinates. An event recorded there after each query lets the destructor wait until no query work reads the
// backend's buffers any more.
#include <algorithm>
#include <concepts>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "device_buffer.h"
#include "kernels/brute_force.h"
#include "kernels/common.h"
#include "kernels/traversal.h"
#include "korvex_cuda.h"
#include "query_preparation.h"
#include "query_results.h"

namespace {

constexpr float kDefaultTriangleBeta = 2.3f;
constexpr float kDefaultPointBeta = 2.0f;
constexpr float kDefaultEpsilon = 0.004f;

template <class T>
float beta_or_default(float beta) {
  if (!(beta < 0.0f)) return beta;  // -0.0 and NaN are passed on
  return std::same_as<T, Triangle> ? kDefaultTriangleBeta : kDefaultPointBeta;
}

float epsilon_or_default(float epsilon) { return epsilon < 0.0f ? kDefaultEpsilon : epsilon; }

}  // namespace

template <class T>
CudaUniquePtr KorvexBackend<T>::compute(const float* queries, std::size_t n, float beta, float epsilon,
                                        std::size_t stream_handle) const {
  korvex::check_query_count(n);
  CudaDeviceGuard guard(device);
  const cudaStream_t query_stream = korvex::live_stream(stream_handle);
  const Vec3* points = reinterpret_cast<const Vec3*>(queries);
  CudaUniquePtr result = korvex::allocate_result(n, query_stream);
  const std::size_t chunk_capacity = std::min(n, korvex::kTreeWalkChunks.largest);
  DeviceBuffer<Vec3> placed(chunk_capacity, query_stream);
  DeviceBuffer<unsigned> query_order(chunk_capacity, query_stream);
  DeviceBuffer<std::uint64_t> keys(chunk_capacity, query_stream);
  DeviceBuffer<unsigned> work_counter(1, query_stream);
  const float frame_epsilon = epsilon_in_frame(epsilon_or_default(epsilon));
  const korvex::QueryEnd query_end(query_stream, [&] { record_query_event(query_stream); });
  korvex::for_each_query_chunk(n, korvex::kTreeWalkChunks, [&](std::size_t start, std::size_t m) {
    const Vec3* chunk = placed.get();
    queries_in_frame(points + start, m, placed.get(), query_stream);
    morton_query_order(chunk, m, keys.get(), query_order.get(), query_stream);
    KORVEX_CUDA_CHECK(cudaStreamWaitEvent(query_stream, build_finished, 0));
    const ComputeWindingNumbersParams<T> params =
        traversal_params(chunk, query_order.get(), static_cast<unsigned>(m), result.get() + start, work_counter.get(),
                         beta_or_default<T>(beta), frame_epsilon);
    compute_winding_numbers<T>(params, device, query_stream);
  });
  return result;
}

template <class T>
ComputeWindingNumbersParams<T> KorvexBackend<T>::traversal_params(const Vec3* queries, const unsigned* query_order,
                                                                  unsigned num_queries, float* out,
                                                                  unsigned* work_counter, float beta,
                                                                  float epsilon) const {
  const TreeView<T> tree = tree_view();
  return {queries,
          query_order,
          tree.nodes,
          tree.leaf_pointers,
          tree.internal_coefficients,
          tree.leaf_coefficients,
          tree.leaf_aabbs,
          tree.geometry,
          num_queries,
          tree.num_primitives,
          out,
          work_counter,
          beta,
          epsilon,
          child_bounds.get()};
}

template <class T>
CudaUniquePtr KorvexBackend<T>::brute_force(const float* queries, std::size_t n, float epsilon,
                                            std::size_t stream_handle) const {
  korvex::check_query_count(n);
  CudaDeviceGuard guard(device);
  const cudaStream_t query_stream = korvex::live_stream(stream_handle);
  const Vec3* points = reinterpret_cast<const Vec3*>(queries);
  CudaUniquePtr result = korvex::allocate_result(n, query_stream);
  const std::size_t chunk_capacity = std::min(n, korvex::brute_force_chunks(count).largest);
  DeviceBuffer<Vec3> placed(chunk_capacity, query_stream);
  const float frame_epsilon = epsilon_in_frame(epsilon_or_default(epsilon));
  const korvex::QueryEnd query_end(query_stream, [&] { record_query_event(query_stream); });
  korvex::for_each_query_chunk(n, korvex::brute_force_chunks(count), [&](std::size_t start, std::size_t m) {
    queries_in_frame(points + start, m, placed.get(), query_stream);
    compute_brute_force<T>(placed.get(), geometry.get(), static_cast<unsigned>(m), static_cast<unsigned>(count),
                           result.get() + start, frame_epsilon, query_stream);
  });
  return result;
}

template <class T>
void KorvexBackend<T>::morton_query_order(const Vec3* points, std::size_t n, std::uint64_t* keys,
                                          unsigned* query_order, cudaStream_t query_stream) const {
  korvex::morton_order_of_queries(points, n, scene_params, keys, query_order, query_stream);
}

// Marks the end of a query's work on its stream. An event whose query has finished is reused, so there are
// only as many events as queries in flight.
template <class T>
void KorvexBackend<T>::record_query_event(cudaStream_t query_stream) const {
  const std::lock_guard lock(query_events_mutex);
  cudaEvent_t event = nullptr;
  for (cudaEvent_t finished : query_events) {
    if (cudaEventQuery(finished) == cudaSuccess) {
      event = finished;
      break;
    }
  }
  if (event == nullptr) {
    const cudaError_t status = cudaEventCreateWithFlags(&event, cudaEventDisableTiming);
    KORVEX_CUDA_CHECK(status);
    if (status != cudaSuccess) return;
    query_events.push_back(event);
  }
  KORVEX_CUDA_CHECK(cudaEventRecord(event, query_stream));
}

template <class T>
void KorvexBackend<T>::wait_for_queries() {
  const std::lock_guard lock(query_events_mutex);
  for (cudaEvent_t event : query_events) {
    KORVEX_CUDA_CHECK(cudaEventSynchronize(event));
    KORVEX_CUDA_CHECK(cudaEventDestroy(event));
  }
  query_events.clear();
}
