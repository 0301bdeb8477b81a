#include <cuda_runtime.h>

#include <cstdint>
#include <limits>

#include "device_buffer.h"
#include "kernels/gradient.h"
#include "kernels/traversal_rules.h"
#include "launch.h"
#include "launch_config.h"
#include "query/depth_first_walk.h"
#include "query/warp_lanes.h"
#include "query/winding_gradient.h"
#include "utils.h"

namespace {

using korvex::kClusterSize;
using korvex::kFullMask;
using korvex::kGradientBlockSize;
using korvex::kSingleLeafGradientBlockSize;
using korvex::kWarpSize;
using korvex::query::kSharedStackEntries;
using korvex::query::load_read_only;
using korvex::traversal_rules::QueryRules;

constexpr unsigned kWarpsPerBlock = kGradientBlockSize / kWarpSize;
using GradientStack = korvex::query::WarpStack<kSharedStackEntries>;

/// One wave of resident blocks; each warp takes batches of 32 consecutive entries of query_order from
/// work_counter, walks the tree for them as the traversal does and writes each lane's gradient (NaN when the
/// stack ran out). stack_spill holds stack_capacity - 64 entries per warp. At least one block per multiprocessor
/// is all the bounds ask: the derivatives' terms need 68-91 registers, and under the default bound ptxas keeps
/// 64 on sm_120 and spills.
template <class T>
__global__ void __launch_bounds__(kGradientBlockSize, 1)
    winding_gradients_kernel(ComputeWindingNumbersParams<T> params, Vec3* out, float beta_sq, float inv_epsilon,
                             unsigned* stack_spill, unsigned stack_capacity) {
  __shared__ unsigned shared_stack[kWarpsPerBlock * kSharedStackEntries];
  __shared__ __align__(32) BVH8Node node_copies[kWarpsPerBlock];
  __shared__ __align__(64) TailorCoefficientsF16 coefficient_copies[kWarpsPerBlock];
  __shared__ LeafPointers leaf_pointer_copies[kWarpsPerBlock];

  const unsigned lane = threadIdx.x % kWarpSize;
  const unsigned warp = threadIdx.x / kWarpSize;
  const std::uint64_t global_warp = std::uint64_t(blockIdx.x) * kWarpsPerBlock + warp;
  const GradientStack stack(shared_stack + warp * kSharedStackEntries,
                            stack_spill + global_warp * (stack_capacity - kSharedStackEntries), stack_capacity);
  const QueryRules<T> rules{{params.nodes, params.leaf_pointers, params.internal_coefficients,
                             params.leaf_coefficients, params.leaf_aabbs, params.geometry, params.num_primitives},
                            beta_sq,
                            inv_epsilon,
                            T::far_field_reach(inv_epsilon)};
  const korvex::query::SharedGradientForms forms;

  for (;;) {
    unsigned base = 0;
    if (lane == 0) base = atomicAdd(params.work_counter, kWarpSize);
    base = __shfl_sync(kFullMask, base, 0);
    if (base >= params.num_queries) return;

    const std::uint64_t i = std::uint64_t(base) + lane;
    unsigned qi = NO_INDEX;
    Vec3 q{0.0f, 0.0f, 0.0f};
    if (i < params.num_queries) {
      qi = __ldg(params.query_order + i);
      q = load_read_only(params.queries + qi);
    }
    korvex::query::WarpLanes<GradientStack> lanes(lane, stack, {node_copies + warp, leaf_pointer_copies + warp},
                                                  params.nodes, params.leaf_pointers);
    korvex::query::WindingGradient<T, korvex::query::SharedGradientForms> query(rules, forms,
                                                                               coefficient_copies + warp, q, {});
    const bool complete = korvex::query::depth_first_walk(lanes, query, qi != NO_INDEX);
    if (qi != NO_INDEX) {
      constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
      out[qi] = complete ? query.total() : Vec3{kNaN, kNaN, kNaN};
    }
  }
}

/// A surface of at most one cluster: every thread sums all of it at one query.
template <class T>
__global__ void __launch_bounds__(kSingleLeafGradientBlockSize)
    single_leaf_gradients_kernel(const Vec3* queries, SoAView<T> geometry, unsigned num_queries,
                                 unsigned num_primitives, Vec3* out, float inv_epsilon) {
  const std::uint64_t i = std::uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= num_queries) return;
  out[i] = korvex::query::single_cluster_gradient(geometry, num_primitives, inv_epsilon, load_read_only(queries + i));
}

}  // namespace

template <class T>
void launch_gradient_kernels(WindingGradientParams<T> const& params, int device, cudaStream_t const& stream) {
  ComputeWindingNumbersParams<T> const& walk = params.walk;
  if (walk.num_queries == 0) return;
  const float inv_epsilon = 1.0f / walk.epsilon;
  if (walk.num_primitives <= kClusterSize) {
    korvex::launch_kernel(single_leaf_gradients_kernel<T>,
                          dim3(korvex::block_count(walk.num_queries, kSingleLeafGradientBlockSize)),
                          dim3(kSingleLeafGradientBlockSize), 0, stream, walk.queries, walk.geometry,
                          walk.num_queries, walk.num_primitives, params.out, inv_epsilon);
    KORVEX_CUDA_CHECK(cudaGetLastError());
    return;
  }
  const unsigned zero = 0;
  KORVEX_CUDA_CHECK(cudaMemcpyAsync(walk.work_counter, &zero, sizeof zero, cudaMemcpyHostToDevice, stream));
  const unsigned grid = korvex::one_wave_block_count(winding_gradients_kernel<T>, kGradientBlockSize, device);
  const unsigned capacity = korvex::stack_capacity(korvex::cluster_count(walk.num_primitives), kSharedStackEntries);
  DeviceBuffer<unsigned> stack_spill(std::size_t(grid) * kWarpsPerBlock * (capacity - kSharedStackEntries), stream);
  korvex::launch_kernel(winding_gradients_kernel<T>, dim3(grid), dim3(kGradientBlockSize), 0, stream, walk,
                        params.out, walk.beta * walk.beta, inv_epsilon, stack_spill.get(), capacity);
  KORVEX_CUDA_CHECK(cudaGetLastError());
}

template void launch_gradient_kernels<Triangle>(WindingGradientParams<Triangle> const&, int, cudaStream_t const&);
template void launch_gradient_kernels<PointNormal>(WindingGradientParams<PointNormal> const&, int,
                                                   cudaStream_t const&);
