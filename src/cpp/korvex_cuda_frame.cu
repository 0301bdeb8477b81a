// The frame of a build (chosen from the input's float bounding box) and the mappings into it: the input
// primitives at build time, the queries and epsilon at query time. Results in the identity frame are those of
// the unmapped input, bit for bit.
#include <thrust/transform.h>
#include <thrust/transform_reduce.h>

#include "korvex_cuda.h"
#include "query_preparation.h"
#include "thrust_policy.h"

template <class T>
DeviceBuffer<Vec3> KorvexBackend<T>::place_in_frame(const Vec3* points, std::size_t n) {
  const FloatBox box = korvex::thrust_step(stream, n, [&](auto policy) {
    return thrust::transform_reduce(policy, points, points + n, PointBox{}, FloatBox::empty(), MergeFloatBox{});
  });
  frame = Frame::for_box(box);
  if (frame.is_identity()) return {};
  DeviceBuffer<Vec3> placed(n, stream);
  korvex::thrust_step(stream, n, [&](auto policy) {
    thrust::transform(policy, points, points + n, placed.get(), PointToFrame{frame});
  });
  return placed;
}

template <class T>
DeviceBuffer<Vec3> KorvexBackend<T>::areas_in_frame(const Vec3* normals, std::size_t n) const {
  if (frame.is_identity()) return {};
  DeviceBuffer<Vec3> placed(n, stream);
  korvex::thrust_step(stream, n, [&](auto policy) {
    thrust::transform(policy, normals, normals + n, placed.get(), AreaToFrame{frame});
  });
  return placed;
}

template <class T>
void KorvexBackend<T>::queries_in_frame(const Vec3* queries, std::size_t n, Vec3* placed,
                                        cudaStream_t query_stream) const {
  korvex::map_queries(queries, n, placed, QueryToFrame{frame}, query_stream);
}

template <class T>
float KorvexBackend<T>::epsilon_in_frame(float epsilon) const {
  // +0.0 for -0.0: 1/epsilon must be +infinity, the unsmoothed kernel.
  return epsilon == 0.0f ? 0.0f : frame.length_to_frame(epsilon);
}
