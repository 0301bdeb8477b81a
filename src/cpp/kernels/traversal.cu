#include <cuda_runtime.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "device_buffer.h"
#include "kernels/node_approx.h"
#include "kernels/traversal.h"
#include "kernels/traversal_rules.h"
#include "launch.h"
#include "launch_config.h"
#include "utils.h"

namespace {

using korvex::kFullMask;
using korvex::kSingleLeafBlockSize;
using korvex::kTraversalBlockSize;
using korvex::kWarpSize;
using korvex::traversal_rules::kClusterSize;
using korvex::traversal_rules::QueryRules;

constexpr unsigned kWarpsPerBlock = kTraversalBlockSize / kWarpSize;
constexpr unsigned kSharedStackEntries = 64;

// skip_above of a lane that evaluates every node it meets, and of a lane without a query.
constexpr int kActive = 2147483647;
constexpr int kNoQuery = -1;


// ---- per-warp record movement ----

/// The record at `source`, read 32-bit word by word through the read-only data cache.
template <class R>
__device__ R load_read_only(R const* source) {
  static_assert(sizeof(R) % sizeof(unsigned) == 0);
  unsigned words[sizeof(R) / sizeof(unsigned)];
  const unsigned* source_words = reinterpret_cast<const unsigned*>(source);
  for (unsigned k = 0; k < sizeof(R) / sizeof(unsigned); ++k) words[k] = __ldg(source_words + k);
  R value;
  memcpy(&value, words, sizeof(R));
  return value;
}

/// Lane ℓ < sizeof(R)/4 copies 32-bit word ℓ of *src to *dst (the padding travels along).
template <class R>
__device__ void load_shared_cooperative(R* dst, R const* src, unsigned lane) {
  static_assert(sizeof(R) % sizeof(unsigned) == 0 && sizeof(R) / sizeof(unsigned) <= kWarpSize);
  if (lane < sizeof(R) / sizeof(unsigned)) {
    reinterpret_cast<unsigned*>(dst)[lane] = __ldg(reinterpret_cast<const unsigned*>(src) + lane);
  }
}

/// Replaces the warp's cached copy of a record: every lane has finished reading the old copy before it is
/// overwritten, and the new copy is complete before any lane reads it.
template <class R>
__device__ void refill_cache(R* cache, R const* src, unsigned lane) {
  __syncwarp();
  load_shared_cooperative(cache, src, lane);
  __syncwarp();
}

/// Butterfly sum over the 32 lanes; every lane ends with the same bit-identical total.
__device__ float warp_reduce_add_xor(float value) {
  for (unsigned offset = kWarpSize / 2; offset > 0; offset /= 2) value += __shfl_xor_sync(kFullMask, value, offset);
  return value;
}

// ---- the warp's traversal state ----

/// The warp's stack of node indices: the first 64 entries in shared memory, the rest (deep trees only) in the
/// warp's part of a global spill area. Only lane 0 reads or writes it.
class WarpStack {
 public:
  __device__ WarpStack(unsigned* shared_entries, unsigned* spill_entries, unsigned capacity)
      : shared_(shared_entries), spill_(spill_entries), capacity_(capacity) {}

  __device__ unsigned capacity() const { return capacity_; }
  __device__ unsigned read(unsigned position) const {
    return position < kSharedStackEntries ? shared_[position] : spill_[position - kSharedStackEntries];
  }
  __device__ void write(unsigned position, unsigned node) {
    if (position < kSharedStackEntries) {
      shared_[position] = node;
    } else {
      spill_[position - kSharedStackEntries] = node;
    }
  }

 private:
  unsigned* shared_;
  unsigned* spill_;
  unsigned capacity_;
};

/// The warp's shared copies of the records it is working on.
struct WarpCaches {
  BVH8Node* node;
  TailorCoefficientsF16* coefficients;
  LeafPointers* leaf_pointers;
};

/// What one lane accumulates for its query.
struct LaneQuery {
  Vec3 q;
  unsigned qi;
  /// kActive, kNoQuery, or, below a node this lane approximated, the stack size above which popped nodes are
  /// ignored.
  int skip_above;
  float sum;
};

/// Whether any slot of a child_meta word is Leaf (high bit of the 2-bit field set, low bit clear).
__device__ bool has_leaf_slot(unsigned child_meta) { return (child_meta & ~(child_meta << 1) & 0xAAAAu) != 0; }

/// Adds cluster j's exact sum to the lanes in `lanes`. Lane ℓ holds primitive 32j + ℓ; for each lane t of the
/// set, in increasing order, the warp evaluates its primitives at t's query and reduces with the butterfly.
template <class T>
__device__ void add_exact_cluster_sum(QueryRules<T> const& rules, unsigned j, unsigned lanes, unsigned lane,
                                      LaneQuery& query) {
  const unsigned p = j * kClusterSize + lane;
  const bool holds_primitive = p < rules.tree.num_primitives;
  const T primitive = T::load(rules.tree.geometry, p, rules.tree.num_primitives);
  while (lanes != 0) {
    const unsigned t = __ffs(lanes) - 1;
    lanes &= lanes - 1;
    const Vec3 qt{__shfl_sync(kFullMask, query.q.x, t), __shfl_sync(kFullMask, query.q.y, t),
                  __shfl_sync(kFullMask, query.q.z, t)};
    const float c = rules.primitive_term(primitive, holds_primitive, qt);
    const float total = warp_reduce_add_xor(c);
    if (lane == t) query.sum += total;
  }
}

/// Leaf slot with cluster j of the node being expanded: lanes that need the node's children approximate the
/// cluster when it is far enough and sum it exactly otherwise.
template <class T>
__device__ void visit_leaf(QueryRules<T> const& rules, unsigned j, bool needs_children, unsigned needing_lanes,
                           WarpCaches const& caches, unsigned lane, LaneQuery& query) {
  AABB box{};
  bool approximate = false;
  if (needs_children) {
    box = load_read_only(rules.tree.leaf_aabbs + j);
    approximate = rules.far(query.q, box);
  }
  const unsigned approximating = __ballot_sync(kFullMask, approximate);
  if (approximating != 0) {
    refill_cache(caches.coefficients, rules.tree.leaf_coefficients + j, lane);
    if (approximate)
      query.sum += korvex::traversal_rules::expansion_term(query.q, box.center_of_mass, *caches.coefficients);
  }
  const unsigned exact = needing_lanes & ~approximating;
  if (exact != 0) add_exact_cluster_sum(rules, j, exact, lane, query);
}

/// Walks the tree for the warp's batch, depth first from the root, and leaves each lane's winding number in
/// query.sum. A lane approximating a node sets skip_above to the stack size after the pop, so that it ignores
/// the node's descendants that other lanes push. Returns false when the stack ran out of capacity (a tree
/// deeper than any the build makes); the sums are then incomplete.
template <class T>
__device__ bool traverse(QueryRules<T> const& rules, WarpStack& stack, WarpCaches const& caches, unsigned lane,
                         LaneQuery& query) {
  bool complete = true;
  unsigned stack_size = 1;
  if (lane == 0) stack.write(0, 0);
  while (stack_size > 0) {
    const unsigned s = stack_size--;
    unsigned n = 0;
    if (lane == 0) n = stack.read(stack_size);
    n = __shfl_sync(kFullMask, n, 0);
    refill_cache(caches.node, rules.tree.nodes + n, lane);
    const BVH8Node& node = *caches.node;

    const bool active = static_cast<int>(s) <= query.skip_above;
    if (active) query.skip_above = kActive;
    const bool approximate = active && rules.far(query.q, node.getAABB());
    if (__any_sync(kFullMask, approximate)) {
      refill_cache(caches.coefficients, rules.tree.internal_coefficients + n, lane);
      if (approximate) {
        query.sum += korvex::traversal_rules::expansion_term(query.q, node.center_of_mass, *caches.coefficients);
        query.skip_above = static_cast<int>(stack_size);
      }
    }

    const bool needs_children = query.skip_above >= static_cast<int>(s);
    const unsigned needing_lanes = __ballot_sync(kFullMask, needs_children);
    if (needing_lanes == 0) continue;
    if (has_leaf_slot(node.child_meta)) refill_cache(caches.leaf_pointers, rules.tree.leaf_pointers + n, lane);
    korvex::traversal_rules::for_each_child(
        node,
        [&](unsigned k) {
          visit_leaf(rules, caches.leaf_pointers->leaf_index[k], needs_children, needing_lanes, caches, lane, query);
        },
        [&](unsigned child) {
          if (stack_size < stack.capacity()) {
            if (lane == 0) stack.write(stack_size, child);
            ++stack_size;
          } else {
            complete = false;
          }
        });
  }
  return complete;
}

/// One wave of resident blocks of four warps; each warp takes batches of 32 consecutive entries of
/// query_order from work_counter until none are left, traverses the tree for them and writes each lane's
/// result at its query's position. stack_spill holds stack_capacity - 64 entries per warp when the capacity
/// exceeds the 64 shared entries.
template <class T>
__global__ void __launch_bounds__(kTraversalBlockSize)
    compute_winding_numbers_kernel(const Vec3* queries, const unsigned* query_order, const BVH8Node* nodes,
                                   const LeafPointers* leaf_pointers,
                                   const TailorCoefficientsF16* internal_coefficients,
                                   const TailorCoefficientsF16* leaf_coefficients, const AABB* leaf_aabbs,
                                   SoAView<T> geometry, unsigned num_queries, unsigned num_primitives, float* out,
                                   unsigned* work_counter, float beta_sq, float inv_epsilon, unsigned* stack_spill,
                                   unsigned stack_capacity) {
  __shared__ unsigned shared_stack[kWarpsPerBlock * kSharedStackEntries];
  __shared__ __align__(32) BVH8Node current_node_cache[kWarpsPerBlock];
  __shared__ __align__(64) TailorCoefficientsF16 current_tailor_coefficients_cache[kWarpsPerBlock];
  __shared__ LeafPointers shared_leaf_ptrs[kWarpsPerBlock];

  const unsigned lane = threadIdx.x % kWarpSize;
  const unsigned warp = threadIdx.x / kWarpSize;
  const std::uint64_t global_warp = std::uint64_t(blockIdx.x) * kWarpsPerBlock + warp;
  const std::uint64_t spill_per_warp = stack_capacity - kSharedStackEntries;
  WarpStack stack(shared_stack + warp * kSharedStackEntries, stack_spill + global_warp * spill_per_warp,
                  stack_capacity);
  const WarpCaches caches{current_node_cache + warp, current_tailor_coefficients_cache + warp, shared_leaf_ptrs + warp};
  const QueryRules<T> rules{
      {nodes, leaf_pointers, internal_coefficients, leaf_coefficients, leaf_aabbs, geometry, num_primitives},
      beta_sq,
      inv_epsilon,
      T::far_field_reach(inv_epsilon)};

  for (;;) {
    unsigned base = 0;
    if (lane == 0) base = atomicAdd(work_counter, kWarpSize);
    base = __shfl_sync(kFullMask, base, 0);
    if (base >= num_queries) return;

    const std::uint64_t i = std::uint64_t(base) + lane;
    LaneQuery query{{0.0f, 0.0f, 0.0f}, 0, kNoQuery, 0.0f};
    if (i < num_queries) {
      query.qi = __ldg(query_order + i);
      query.q = load_read_only(queries + query.qi);
      query.skip_above = kActive;
    }
    const bool complete = traverse(rules, stack, caches, lane, query);
    if (query.skip_above >= 0) out[query.qi] = complete ? query.sum : std::numeric_limits<float>::quiet_NaN();
  }
}

/// A surface of at most one cluster (N ≤ 32): the block stages it in shared memory and every thread sums all
/// of it, in index order, at one query.
template <class T>
__global__ void __launch_bounds__(kSingleLeafBlockSize)
    compute_winding_numbers_single_leaf_kernel(const Vec3* queries, const unsigned* query_order, SoAView<T> geometry,
                                               unsigned num_queries, unsigned num_primitives, float* out,
                                               float inv_epsilon) {
  __shared__ T shared_geometry[kClusterSize];
  const unsigned t = threadIdx.x;
  if (t < num_primitives) shared_geometry[t] = T::load(geometry, t, num_primitives);
  __syncthreads();
  const std::uint64_t i = std::uint64_t(blockIdx.x) * blockDim.x + t;
  if (i >= num_queries) return;
  const unsigned qi = __ldg(query_order + i);
  const Vec3 q = load_read_only(queries + qi);
  float sum = 0.0f;
  for (unsigned k = 0; k < num_primitives; ++k) sum = sum + shared_geometry[k].contributionToQuery(q, inv_epsilon);
  out[qi] = sum;
}

template <class T>
void launch_single_leaf(ComputeWindingNumbersParams<T> const& params, float inv_epsilon, cudaStream_t stream) {
  korvex::launch_kernel(compute_winding_numbers_single_leaf_kernel<T>,
                        dim3(korvex::block_count(params.num_queries, kSingleLeafBlockSize)), dim3(kSingleLeafBlockSize),
                        0, stream, params.queries, params.query_order, params.geometry, params.num_queries,
                        params.num_primitives, params.out, inv_epsilon);
  KORVEX_CUDA_CHECK(cudaGetLastError());
}

template <class T>
void launch_traversal(ComputeWindingNumbersParams<T> const& params, float inv_epsilon, int device,
                      cudaStream_t stream) {
  const unsigned zero = 0;
  KORVEX_CUDA_CHECK(cudaMemcpyAsync(params.work_counter, &zero, sizeof zero, cudaMemcpyHostToDevice, stream));

  // One wave of resident blocks; warps pull their work, so blocks do not map to queries.
  const unsigned grid = korvex::one_wave_block_count(compute_winding_numbers_kernel<T>, kTraversalBlockSize, device);

  const unsigned capacity = korvex::traversal_rules::stack_capacity(
      korvex::traversal_rules::cluster_count(params.num_primitives), kSharedStackEntries);
  DeviceBuffer<unsigned> stack_spill(std::size_t(grid) * kWarpsPerBlock * (capacity - kSharedStackEntries), stream);

  korvex::launch_kernel(compute_winding_numbers_kernel<T>, dim3(grid), dim3(kTraversalBlockSize), 0, stream,
                        params.queries, params.query_order, params.nodes, params.leaf_pointers,
                        params.internal_coefficients, params.leaf_coefficients, params.leaf_aabbs, params.geometry,
                        params.num_queries, params.num_primitives, params.out, params.work_counter,
                        params.beta * params.beta, inv_epsilon, stack_spill.get(), capacity);
  KORVEX_CUDA_CHECK(cudaGetLastError());
}

}  // namespace

template <class T>
void launch_traversal_kernels(ComputeWindingNumbersParams<T> const& params, int device, cudaStream_t const& stream) {
  if (params.num_queries == 0) return;
  const float inv_epsilon = 1.0f / params.epsilon;
  if (params.num_primitives <= kClusterSize) {
    launch_single_leaf(params, inv_epsilon, stream);
  } else {
    launch_traversal(params, inv_epsilon, device, stream);
  }
}

template void launch_traversal_kernels<Triangle>(ComputeWindingNumbersParams<Triangle> const&, int,
                                                 cudaStream_t const&);
template void launch_traversal_kernels<PointNormal>(ComputeWindingNumbersParams<PointNormal> const&, int,
                                                    cudaStream_t const&);
