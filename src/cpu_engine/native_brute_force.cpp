// brute_force on the host's cores: each query sums every primitive in index order with Kahan compensation,
// exactly as the kernel's threads do. Queries go in chunks; each chunk walks the primitives in tiles that
// stay in the cache while all its queries use them.
#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "brute_force_avx2.h"
#include "geometry.h"
#include "cpu_host/host_parallel.h"
#include "cpu_engine/native_engine.h"

namespace korvex::cpu_engine {
namespace {

/// Primitives per tile: a few tens of KiB.
constexpr unsigned kTilePrimitives = 1024;

/// Queries per chunk: a chunk costs all primitives, so chunks of a few thousand queries must be small enough
/// to keep every thread busy to the end; 32 is one pass of the vector form's widest group.
constexpr std::size_t kBruteForceChunk = 32;

/// One compensated (Kahan) summation step, evaluated exactly as written.
void kahan_add(float& sum, float& comp, float c) {
  const float y = c - comp;
  const float t = sum + y;
  comp = (t - sum) - y;
  sum = t;
}

/// Adds the terms of tile[0 .. tile_count) in order to the compensated sums of the `count` queries.
template <class T>
void add_tile(const Vec3* queries, std::size_t count, const T* tile, unsigned tile_count, float inv_epsilon,
              bool vectorized, float* sums, float* comps) {
#if defined(__x86_64__)
  if constexpr (std::is_same_v<T, Triangle>) {
    if (vectorized) return avx2_add_triangle_tile(queries, count, tile, tile_count, sums, comps);
  } else {
    if (vectorized) return avx2_add_point_tile(queries, count, tile, tile_count, inv_epsilon, sums, comps);
  }
#endif
  for (std::size_t i = 0; i < count; ++i) {
    for (unsigned k = 0; k < tile_count; ++k) {
      kahan_add(sums[i], comps[i], tile[k].contributionToQuery(queries[i], inv_epsilon));
    }
  }
}

}  // namespace

template <class T>
void compute_brute_force(const Vec3* queries, const float* geometry, unsigned num_queries, unsigned num_primitives,
                         float* out, float epsilon, cudaStream_t /*stream*/, EngineForm form) {
  if (num_queries == 0) return;
  const float inv_epsilon = 1.0f / epsilon;
  const SoAView<T> view{geometry, num_primitives};
  const bool vectorized = form == EngineForm::fastest && avx2_brute_force_available();
  std::vector<std::vector<T>> tiles(worker_count(), std::vector<T>(kTilePrimitives));
  const auto add_chunk = [&](std::size_t begin, std::size_t end, unsigned thread) {
    T* tile = tiles[thread].data();
    float sums[kBruteForceChunk] = {};
    float comps[kBruteForceChunk] = {};
    for (unsigned long long first = 0; first < num_primitives; first += kTilePrimitives) {
      const unsigned count =
          static_cast<unsigned>(std::min<unsigned long long>(kTilePrimitives, num_primitives - first));
      for (unsigned k = 0; k < count; ++k) tile[k] = T::load(view, static_cast<unsigned>(first) + k, num_primitives);
      add_tile(queries + begin, end - begin, tile, count, inv_epsilon, vectorized, sums, comps);
    }
    for (std::size_t i = begin; i < end; ++i) out[i] = sums[i - begin];
  };
  for_each_chunk(num_queries, add_chunk, kBruteForceChunk);
}

template void compute_brute_force<Triangle>(const Vec3*, const float*, unsigned, unsigned, float*, float, cudaStream_t,
                                            EngineForm);
template void compute_brute_force<PointNormal>(const Vec3*, const float*, unsigned, unsigned, float*, float,
                                               cudaStream_t, EngineForm);

}  // namespace korvex::cpu_engine
