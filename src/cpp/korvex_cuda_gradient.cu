// The gradient of the approximate winding number with respect to the query points: compute's walk with the
// gradient kind, queued on the caller's stream in chunks of Morton-ordered queries. The walk sees frame
// coordinates; its derivatives come back to the user's units by the frame's scale.
#include <thrust/transform.h>

#include "kernels/gradient.h"
#include "korvex_cuda.h"
#include "query_preparation.h"
#include "query_results.h"
#include "thrust_policy.h"

template <class T>
CudaUniquePtr KorvexBackend<T>::gradient(const float* queries, std::size_t n, float beta, float epsilon,
                                         std::size_t stream_handle) const {
  korvex::check_query_count(n);
  CudaDeviceGuard guard(device);
  const cudaStream_t query_stream = korvex::live_stream(stream_handle);
  const Vec3* points = reinterpret_cast<const Vec3*>(queries);
  CudaUniquePtr result = korvex::allocate_result(3 * n, query_stream);
  Vec3* gradients = reinterpret_cast<Vec3*>(result.get());
  const std::size_t chunk_capacity = std::min(n, korvex::kTreeWalkChunks.largest);
  DeviceBuffer<Vec3> placed(chunk_capacity, query_stream);
  DeviceBuffer<unsigned> query_order(chunk_capacity, query_stream);
  DeviceBuffer<std::uint64_t> keys(chunk_capacity, query_stream);
  DeviceBuffer<unsigned> work_counter(1, query_stream);
  const float frame_epsilon = epsilon_in_frame(epsilon_or_default(epsilon));
  const korvex::QueryEnd query_end(query_stream, [&] { record_query_event(query_stream); });
  korvex::for_each_query_chunk(n, korvex::kTreeWalkChunks, [&](std::size_t start, std::size_t m) {
    queries_in_frame(points + start, m, placed.get(), query_stream);
    morton_query_order(placed.get(), m, keys.get(), query_order.get(), query_stream);
    KORVEX_CUDA_CHECK(cudaStreamWaitEvent(query_stream, build_finished, 0));
    const WindingGradientParams<T> params{
        traversal_params(placed.get(), query_order.get(), static_cast<unsigned>(m), nullptr, work_counter.get(),
                         beta_or_default<T>(beta), frame_epsilon),
        gradients + start};
    compute_winding_gradients<T>(params, device, query_stream);
    if (!frame.is_identity()) {
      korvex::thrust_step(query_stream, m, [&](auto policy) {
        thrust::transform(policy, gradients + start, gradients + start + m, gradients + start,
                          ScaledBy{static_cast<float>(frame.scale)});
      });
    }
  });
  return result;
}
