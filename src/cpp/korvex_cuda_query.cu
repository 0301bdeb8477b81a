// The query entry points: approximate evaluation through the tree and exact evaluation by brute force, all
// work queued on the caller's stream. Queries and epsilon are mapped into the build's frame first, so the
// kernels only ever see frame coordinates. An event recorded there after each query lets the destructor wait until
// no query work reads the backend's buffers any more.
#include <thrust/sequence.h>
#include <thrust/sort.h>
#include <thrust/transform.h>

#include <concepts>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "kernels/brute_force.h"
#include "kernels/common.h"
#include "kernels/traversal.h"
#include "korvex_cuda.h"
#include "query_results.h"
#include "thrust_policy.h"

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
  const cudaStream_t query_stream = korvex::stream_from_handle(stream_handle);
  CudaUniquePtr result = korvex::allocate_result(n, query_stream);
  const DeviceBuffer<Vec3> placed = queries_in_frame(reinterpret_cast<const Vec3*>(queries), n, query_stream);
  const Vec3* points = placed.get();
  const DeviceBuffer<unsigned> query_order = morton_query_order(points, n, query_stream);
  KORVEX_CUDA_CHECK(cudaStreamWaitEvent(query_stream, build_finished, 0));

  DeviceBuffer<unsigned> work_counter(1, query_stream);
  const ComputeWindingNumbersParams<T> params{
      points,
      query_order.get(),
      nodes.get(),
      leaf_pointers.get(),
      internal_coefficients.get(),
      leaf_coefficients.get(),
      aabbs.get() + internal_node_count(),
      SoAView<T>{geometry.get(), count},
      static_cast<unsigned>(n),
      static_cast<unsigned>(count),
      result.get(),
      work_counter.get(),
      beta_or_default<T>(beta),
      epsilon_in_frame(epsilon_or_default(epsilon)),
  };
  compute_winding_numbers<T>(params, device, query_stream);
  record_query_event(query_stream);
  return result;
}

template <class T>
CudaUniquePtr KorvexBackend<T>::brute_force(const float* queries, std::size_t n, float epsilon,
                                            std::size_t stream_handle) const {
  korvex::check_query_count(n);
  CudaDeviceGuard guard(device);
  const cudaStream_t query_stream = korvex::stream_from_handle(stream_handle);
  CudaUniquePtr result = korvex::allocate_result(n, query_stream);
  const DeviceBuffer<Vec3> placed = queries_in_frame(reinterpret_cast<const Vec3*>(queries), n, query_stream);
  compute_brute_force<T>(placed.get(), geometry.get(), static_cast<unsigned>(n), static_cast<unsigned>(count),
                         result.get(), epsilon_in_frame(epsilon_or_default(epsilon)), query_stream);
  record_query_event(query_stream);
  return result;
}

template <class T>
DeviceBuffer<unsigned> KorvexBackend<T>::morton_query_order(const Vec3* points, std::size_t n,
                                                            cudaStream_t query_stream) const {
  DeviceBuffer<unsigned> query_order(n, query_stream);
  DeviceBuffer<std::uint64_t> keys(n, query_stream);
  thrust::transform(korvex::thrust_on(query_stream), points, points + n, keys.get(),
                    GeometryToMorton<Vec3>{scene_params});
  thrust::sequence(korvex::thrust_on(query_stream), query_order.get(), query_order.get() + n);
  thrust::stable_sort_by_key(korvex::thrust_on(query_stream), keys.get(), keys.get() + n, query_order.get());
  return query_order;
}

// Marks the end of a query's work on its stream. An event whose query has finished is reused, so there are
// only as many events as queries in flight.
template <class T>
void KorvexBackend<T>::record_query_event(cudaStream_t query_stream) const {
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
  for (cudaEvent_t event : query_events) {
    KORVEX_CUDA_CHECK(cudaEventSynchronize(event));
    KORVEX_CUDA_CHECK(cudaEventDestroy(event));
  }
  query_events.clear();
}

template CudaUniquePtr KorvexBackend<Triangle>::compute(const float*, std::size_t, float, float, std::size_t) const;
template CudaUniquePtr KorvexBackend<PointNormal>::compute(const float*, std::size_t, float, float, std::size_t) const;
template CudaUniquePtr KorvexBackend<Triangle>::brute_force(const float*, std::size_t, float, std::size_t) const;
template CudaUniquePtr KorvexBackend<PointNormal>::brute_force(const float*, std::size_t, float, std::size_t) const;
template DeviceBuffer<unsigned> KorvexBackend<Triangle>::morton_query_order(const Vec3*, std::size_t,
                                                                            cudaStream_t) const;
template DeviceBuffer<unsigned> KorvexBackend<PointNormal>::morton_query_order(const Vec3*, std::size_t,
                                                                               cudaStream_t) const;
template void KorvexBackend<Triangle>::record_query_event(cudaStream_t) const;
template void KorvexBackend<PointNormal>::record_query_event(cudaStream_t) const;
template void KorvexBackend<Triangle>::wait_for_queries();
template void KorvexBackend<PointNormal>::wait_for_queries();
