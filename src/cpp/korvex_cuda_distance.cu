// The distance entry points: the closest point of the surface to each query through the tree (nearest first,
// a shrinking radius), and the signed distance, its distance with the sign of the winding number against 1/2,
// both on the caller's stream in chunks of queries with a check for an interrupt request between them.
#include <thrust/copy.h>
#include <thrust/gather.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/scatter.h>
#include <thrust/transform.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "kernels/closest_point_query.h"
#include "korvex_cuda.h"
#include "query_preparation.h"
#include "query_results.h"
#include "thrust_policy.h"

namespace {

/// Boundary edges up to which the sign comes from the exact method alone (one ray cast and a term per edge
/// cost less than the approximation's near clusters).
constexpr std::size_t kExactSignEdges = 256;

/// Distance from 1/2 within which an approximate winding number is evaluated again exactly before it gives a
/// sign: four times the largest error measured at the default beta (3.2e-3 for triangles at 2.3, 6.6e-3 for
/// points at 2.0, bench/measure_approximation_error.py).
template <class T>
constexpr float sign_refinement_margin() {
  return std::is_same_v<T, Triangle> ? 4.0f * 3.2e-3f : 4.0f * 6.6e-3f;
}

/// The winding number's measure against 1/2: itself, or its magnitude for soups of mixed orientation.
struct SignMeasure {
  bool absolute;
  __host__ __device__ float operator()(float w) const { return absolute ? fabsf(w) : w; }
};

/// Whether the winding number at a position lies within the refinement margin of 1/2.
struct NearHalf {
  const float* winding_numbers;
  SignMeasure measure;
  float margin;
  __host__ __device__ bool operator()(std::uint64_t i) const {
    return fabsf(measure(winding_numbers[i]) - 0.5f) <= margin;
  }
};

/// The distance, negative inside (winding number above 1/2), positive outside and on the threshold.
struct SignedByWindingNumber {
  SignMeasure measure;
  __host__ __device__ float operator()(float distance, float w) const {
    return measure(w) > 0.5f ? -distance : distance;
  }
};

}  // namespace

template <class T>
typename KorvexBackend<T>::ClosestPoints KorvexBackend<T>::closest_point(const float* queries, std::size_t n,
                                                                         std::size_t stream_handle) const {
  korvex::check_query_count(n);
  if (count == 0) throw std::runtime_error("The surface is empty: there is no closest point to a query.");
  CudaDeviceGuard guard(device);
  const cudaStream_t query_stream = korvex::live_stream(stream_handle);
  const Vec3* user_points = reinterpret_cast<const Vec3*>(queries);
  ClosestPoints result{korvex::allocate_result(n, query_stream), korvex::allocate_result(3 * n, query_stream),
                       korvex::allocate_result(2 * n, query_stream),  // int64 indices
                       std::is_same_v<T, Triangle> ? korvex::allocate_result(3 * n, query_stream) : CudaUniquePtr()};
  const std::size_t chunk_capacity = std::min(n, korvex::kTreeWalkChunks.largest);
  DeviceBuffer<Vec3> placed(chunk_capacity, query_stream);
  DeviceBuffer<unsigned> query_order(chunk_capacity, query_stream);
  DeviceBuffer<std::uint64_t> keys(chunk_capacity, query_stream);
  DeviceBuffer<unsigned> work_counter(1, query_stream);
  std::int64_t* primitives = reinterpret_cast<std::int64_t*>(result.primitive.get());
  const korvex::QueryEnd query_end(query_stream, [&] { record_query_event(query_stream); });
  korvex::for_each_query_chunk(n, korvex::kTreeWalkChunks, [&](std::size_t start, std::size_t m) {
    queries_in_frame(user_points + start, m, placed.get(), query_stream);
    morton_query_order(placed.get(), m, keys.get(), query_order.get(), query_stream);
    KORVEX_CUDA_CHECK(cudaStreamWaitEvent(query_stream, build_finished, 0));
    const ClosestPointOutput out{result.distance.get() + start, result.point.get() + 3 * start, primitives + start,
                                 result.barycentric ? result.barycentric.get() + 3 * start : nullptr};
    compute_closest_points<T>(closest_point_params(placed.get(), user_points + start, query_order.get(),
                                                   static_cast<unsigned>(m), out, work_counter.get()),
                              device, query_stream);
  });
  return result;
}

template <class T>
CudaUniquePtr KorvexBackend<T>::sign_winding_numbers(const float* queries, std::size_t n, std::size_t stream_handle,
                                                     bool absolute) const {
  if constexpr (std::is_same_v<T, Triangle>) {
    if (boundary_edge_count() <= kExactSignEdges) return exact(queries, n, stream_handle);
  }
  CudaUniquePtr values = compute(queries, n, -1.0f, -1.0f, stream_handle);
  const cudaStream_t query_stream = korvex::live_stream(stream_handle);
  // The positions whose approximate value lies near 1/2, evaluated again exactly.
  DeviceBuffer<std::uint64_t> near(n, query_stream);
  const thrust::counting_iterator<std::uint64_t> first(0);
  const NearHalf near_half{values.get(), SignMeasure{absolute}, sign_refinement_margin<T>()};
  const std::size_t k = static_cast<std::size_t>(
      thrust::copy_if(korvex::thrust_on(query_stream), first, first + n, near.get(), near_half) - near.get());
  if (k == 0) return values;
  DeviceBuffer<Vec3> near_queries(k, query_stream);
  const Vec3* points = reinterpret_cast<const Vec3*>(queries);
  thrust::gather(korvex::thrust_on(query_stream), near.get(), near.get() + k, points, near_queries.get());
  const float* near_points = reinterpret_cast<const float*>(near_queries.get());
  CudaUniquePtr refined = std::is_same_v<T, Triangle> ? exact(near_points, k, stream_handle)
                                                      : brute_force(near_points, k, -1.0f, stream_handle);
  thrust::scatter(korvex::thrust_on(query_stream), refined.get(), refined.get() + k, near.get(), values.get());
  KORVEX_CUDA_CHECK(cudaStreamSynchronize(query_stream));  // the temporaries above are released on return
  return values;
}

template <class T>
CudaUniquePtr KorvexBackend<T>::signed_distance(const float* queries, std::size_t n, std::size_t stream_handle,
                                                bool absolute) const {
  ClosestPoints closest = closest_point(queries, n, stream_handle);
  const CudaUniquePtr winding_numbers = sign_winding_numbers(queries, n, stream_handle, absolute);
  CudaDeviceGuard guard(device);
  const cudaStream_t query_stream = korvex::live_stream(stream_handle);
  float* distance = closest.distance.get();
  thrust::transform(korvex::thrust_on(query_stream), distance, distance + n, winding_numbers.get(), distance,
                    SignedByWindingNumber{SignMeasure{absolute}});
  return std::move(closest.distance);
}
