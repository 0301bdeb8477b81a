#include "dynamic_shared.h"
#include "geometry.h"
#include "kernels/brute_force.h"
#include "launch.h"
#include "launch_config.h"
#include "utils.h"

namespace {

// One thread per query; the block walks the primitives in tiles of blockDim.x staged in shared memory
// (blockDim.x · sizeof(T) bytes, 16-byte aligned). Threads without a query still help stage every tile.
template <class T>
__global__ void compute_winding_numbers_brute_force_kernel(const Vec3* queries, SoAView<T> geometry,
                                                           unsigned num_queries, unsigned num_primitives, float* out,
                                                           float inv_epsilon) {
  KORVEX_DYNAMIC_SHARED(T, shared_mem);
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  const bool has_query = i < num_queries;
  const Vec3 q = has_query ? queries[i] : Vec3{0.0f, 0.0f, 0.0f};
  float sum = 0.0f;
  float comp = 0.0f;
  // 64-bit tile start: stepping past the last tile cannot wrap around for N close to 2^32.
  for (unsigned long long tile = 0; tile < num_primitives; tile += blockDim.x) {
    const unsigned first = static_cast<unsigned>(tile);
    const unsigned j = first + threadIdx.x;
    if (j < num_primitives) shared_mem[threadIdx.x] = T::load(geometry, j, num_primitives);
    __syncthreads();
    if (has_query) {
      const unsigned tile_count = min(blockDim.x, num_primitives - first);
      for (unsigned k = 0; k < tile_count; ++k) {
        const float c = shared_mem[k].contributionToQuery(q, inv_epsilon);
        // Kahan (compensated) summation, evaluated exactly as written.
        const float y = c - comp;
        const float t = sum + y;
        comp = (t - sum) - y;
        sum = t;
      }
    }
    __syncthreads();
  }
  if (has_query) out[i] = sum;
}

}  // namespace

template <class T>
void launch_brute_force_kernel(const Vec3* queries, const float* geometry, unsigned num_queries,
                               unsigned num_primitives, float* out, float epsilon, cudaStream_t stream) {
  if (num_queries == 0) return;
  const float inv_epsilon = 1.0f / epsilon;
  korvex::launch_kernel(compute_winding_numbers_brute_force_kernel<T>,
                        dim3(korvex::block_count(num_queries, korvex::kBruteForceBlockSize)),
                        dim3(korvex::kBruteForceBlockSize), korvex::kBruteForceBlockSize * sizeof(T), stream, queries,
                        SoAView<T>{geometry, num_primitives}, num_queries, num_primitives, out, inv_epsilon);
  cuda_check(cudaGetLastError(), __FILE__, __LINE__);
}

template void launch_brute_force_kernel<Triangle>(const Vec3*, const float*, unsigned, unsigned, float*, float,
                                                  cudaStream_t);
template void launch_brute_force_kernel<PointNormal>(const Vec3*, const float*, unsigned, unsigned, float*, float,
                                                     cudaStream_t);
