#include <cuda_runtime.h>

#include <cstdint>

#include "dynamic_shared.h"
#include "kernels/mesh.h"
#include "launch.h"
#include "launch_config.h"
#include "utils.h"

namespace {

using korvex::kMeshGatherBlockSize;
constexpr unsigned kIndicesPerBlock = 3 * kMeshGatherBlockSize;

// The block's index triples are staged through shared memory so that the global reads are coalesced.
__global__ void gather_triangles_kernel(const float* vertices, const unsigned int* indices, float* triangles,
                                        unsigned int num_triangles) {
  KORVEX_DYNAMIC_SHARED(unsigned, smem_indices);
  const unsigned t = threadIdx.x;
  const std::uint64_t index_count = 3ull * num_triangles;
  const std::uint64_t window = std::uint64_t(blockIdx.x) * kIndicesPerBlock;
  for (unsigned k = 0; k < 3; ++k) {
    const std::uint64_t p = window + k * kMeshGatherBlockSize + t;
    if (p < index_count) smem_indices[k * kMeshGatherBlockSize + t] = __ldg(indices + p);
  }
  __syncthreads();

  const std::uint64_t g = std::uint64_t(blockIdx.x) * kMeshGatherBlockSize + t;
  if (g >= num_triangles) return;
  float* out = triangles + 9 * g;
  for (unsigned v = 0; v < 3; ++v) {
    const float* vertex = vertices + 3ull * smem_indices[3 * t + v];
    for (unsigned c = 0; c < 3; ++c) out[3 * v + c] = __ldg(vertex + c);
  }
}

}  // namespace

void gather_triangles(const float* vertices, const unsigned int* indices, unsigned int num_triangles, float* triangles,
                      cudaStream_t const& stream) {
  if (num_triangles == 0) return;
  korvex::launch_kernel(gather_triangles_kernel, korvex::block_count(num_triangles, kMeshGatherBlockSize),
                        kMeshGatherBlockSize, kIndicesPerBlock * sizeof(unsigned), stream, vertices, indices, triangles,
                        num_triangles);
  KORVEX_CUDA_CHECK(cudaGetLastError());
}
