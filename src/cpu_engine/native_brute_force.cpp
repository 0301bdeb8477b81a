// brute_force on the host's cores: each query sums every primitive in index order with Kahan compensation,
// exactly as the kernel's threads do. Queries go in chunks; each chunk walks the primitives in tiles that
// stay in the cache while all its queries use them.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "geometry.h"
#include "host_parallel.h"
#include "query_engine.h"

namespace cpu_engine {
namespace {

/// Primitives per tile: a few tens of KiB.
constexpr unsigned kTilePrimitives = 1024;

/// One compensated (Kahan) summation step, evaluated exactly as written.
struct KahanSum {
  float sum = 0.0f;
  float comp = 0.0f;

  void add(float c) {
    const float y = c - comp;
    const float t = sum + y;
    comp = (t - sum) - y;
    sum = t;
  }
};

}  // namespace

template <class T>
void compute_brute_force(const Vec3* queries, const float* geometry, unsigned num_queries, unsigned num_primitives,
                         float* out, float epsilon, cudaStream_t /*stream*/) {
  if (num_queries == 0) return;
  const float inv_epsilon = 1.0f / epsilon;
  const SoAView<T> view{geometry, num_primitives};
  std::vector<std::vector<T>> tiles(worker_count(), std::vector<T>(kTilePrimitives));
  for_each_chunk(num_queries, [&](std::size_t begin, std::size_t end, unsigned thread) {
    T* tile = tiles[thread].data();
    KahanSum sums[kQueriesPerChunk];
    for (unsigned long long first = 0; first < num_primitives; first += kTilePrimitives) {
      const unsigned count =
          static_cast<unsigned>(std::min<unsigned long long>(kTilePrimitives, num_primitives - first));
      for (unsigned k = 0; k < count; ++k) tile[k] = T::load(view, static_cast<unsigned>(first) + k, num_primitives);
      for (std::size_t i = begin; i < end; ++i) {
        KahanSum& s = sums[i - begin];
        for (unsigned k = 0; k < count; ++k) s.add(tile[k].contributionToQuery(queries[i], inv_epsilon));
      }
    }
    for (std::size_t i = begin; i < end; ++i) out[i] = sums[i - begin].sum;
  });
}

template void compute_brute_force<Triangle>(const Vec3*, const float*, unsigned, unsigned, float*, float, cudaStream_t);
template void compute_brute_force<PointNormal>(const Vec3*, const float*, unsigned, unsigned, float*, float,
                                               cudaStream_t);

}  // namespace cpu_engine
