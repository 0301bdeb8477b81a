#pragma once
// The preparation of a query chunk before its walk: the queries mapped into the build's frame, and their Morton
// order. One seam between the builds, fixed by the build, not by the forms selected: the CPU build runs both
// steps on the CPU device's workers once the stream's earlier work is done, in host arithmetic as its Thrust
// steps did (subnormals kept), whichever query forms run; the CUDA build queues them on the stream with Thrust,
// in device arithmetic (subnormals flushed).
#include <cstddef>
#include <cstdint>

#include "scene_params.h"
#include "vec3.h"

#if defined(KORVEX_DEVICE_CPU)
#include "cpu_engine/query_order.h"
#include "cpu_host/host_parallel.h"
#include "utils.h"
#else
#include <thrust/sequence.h>
#include <thrust/sort.h>
#include <thrust/transform.h>

#include "kernels/common.h"
#include "thrust_policy.h"
#endif

namespace korvex {

/// out[i] = map(in[i]) for i < n, in stream order on `stream`.
template <class Map>
void map_queries(const Vec3* in, std::size_t n, Vec3* out, Map map, cudaStream_t stream) {
#if defined(KORVEX_DEVICE_CPU)
  KORVEX_CUDA_CHECK(cudaStreamSynchronize(stream));  // the queries are complete before they are read
  transform_on_workers(in, n, out, map);
#else
  thrust::transform(thrust_on(stream), in, in + n, out, map);
#endif
}

/// keys[i] = Morton code of points[i] in `scene`, and order = the positions 0 .. n - 1 sorted stably by it, in
/// stream order on `stream`; keys is overwritten by the sort.
inline void morton_order_of_queries(const Vec3* points, std::size_t n, SceneParams const& scene, std::uint64_t* keys,
                                    unsigned* order, cudaStream_t stream) {
#if defined(KORVEX_DEVICE_CPU)
  KORVEX_CUDA_CHECK(cudaStreamSynchronize(stream));  // the points are complete before they are read
  cpu_engine::SortScratch scratch(n);
  cpu_engine::morton_order(points, n, scene, keys, scratch, order);
#else
  thrust::transform(thrust_on(stream), points, points + n, keys, GeometryToMorton<Vec3>{scene});
  thrust::sequence(thrust_on(stream), order, order + n);
  thrust::stable_sort_by_key(thrust_on(stream), keys, keys + n, order);
#endif
}

}  // namespace korvex
