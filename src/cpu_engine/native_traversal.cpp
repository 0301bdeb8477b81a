// compute on the host's cores with the kernels' bits (their differential test; the CPU build's default compute
// is native_fine_traversal.cpp): the runner of the approximation's walk (query/depth_first_walk.h) with one lane
// per query and the winding-number kind (query/winding_number.h), the kernel's walk and arithmetic, so that a
// query's terms are added in the order its warp lane adds them and each exact cluster sum is combined in the
// butterfly order of the warp's reduction. Queries go to the workers in chunks of the Morton order.
#include <cstddef>
#include <limits>
#include <vector>

#include "child_bounds.h"
#include "child_spheres.h"
#include "cluster_sum.h"
#include "device_buffer.h"
#include "expansion_term.h"
#include "cpu_host/host_parallel.h"
#include "kernels/traversal.h"
#include "kernels/traversal_rules.h"
#include "cpu_engine/native_engine.h"
#include "query/depth_first_walk.h"
#include "query/one_lane.h"
#include "query/winding_number.h"

namespace korvex::cpu_engine {
namespace {

using korvex::traversal_rules::QueryRules;

/// The engine's forms of its hot spots, as the winding-number kind's forms for one lane; `batched` when eight
/// expansion values at once are faster.
template <class T>
struct HotSpots {
  ClusterSum<T> exact_cluster_sum;
  FarChildren<T> far_children_test;
  ExpansionTermFunction expansion_term;
  bool batched;

  static HotSpots of(EngineForm form) {
    if (form == EngineForm::portable) {
      return {ClusterSum<T>::portable(), FarChildren<T>::portable(), &portable_expansion_term, false};
    }
    return {ClusterSum<T>::fastest(), FarChildren<T>::fastest(), fastest_expansion_term(), expansion_terms_batched()};
  }

  unsigned far_children(QueryRules<T> const& rules, ChildSpheres const& c, Vec3 const& q) const {
    return far_children_test(rules, c, q);
  }
  template <class Lanes, class Add>
  void cluster_sum(Lanes const&, QueryRules<T> const& rules, unsigned j, unsigned, Vec3 const& q, Add&& add) const {
    add(exact_cluster_sum(rules, j, q));
  }
};

/// A query's sum, each term added as it comes.
struct DirectSum {
  ExpansionTermFunction expansion_term;
  float sum = 0.0f;

  void add_expansion(Vec3 const& q, Vec3 const& center, TailorCoefficientsF16 const& c) {
    sum += expansion_term(q, center, c);
  }
  void add(float term) { sum += term; }
  float total() { return sum; }
};

#if defined(__x86_64__)
/// A query's sum with its expansion values computed eight at a time: terms wait in order until eight
/// expansions are asked for (or the queue is full), then are added in the order they came, so the sum has
/// DirectSum's bits.
class BatchedSum {
 public:
  explicit BatchedSum(Vec3 const& q) : q_(q) {}

  void add_expansion(Vec3 const&, Vec3 const& center, TailorCoefficientsF16 const& c) {
    positions_[requested_] = waiting_;
    requests_[requested_++] = {&center, &c};
    ++waiting_;
    if (requested_ == 8 || waiting_ == kCapacity) settle();
  }
  void add(float term) {
    terms_[waiting_++] = term;
    if (waiting_ == kCapacity) settle();
  }
  float total() {
    settle();
    return sum_;
  }

 private:
  static constexpr unsigned kCapacity = 32;

  /// Computes the waiting expansions (unused lanes repeat the first) and adds every waiting term in order.
  void settle() {
    if (requested_ > 0) {
      for (unsigned k = requested_; k < 8; ++k) requests_[k] = requests_[0];
      float values[8];
      avx2_expansion_terms(q_, requests_, values);
      for (unsigned k = 0; k < requested_; ++k) terms_[positions_[k]] = values[k];
    }
    for (unsigned i = 0; i < waiting_; ++i) sum_ += terms_[i];
    requested_ = 0;
    waiting_ = 0;
  }

  Vec3 q_;
  float sum_ = 0.0f;
  float terms_[kCapacity];
  unsigned waiting_ = 0;
  ExpansionRequest requests_[8];
  unsigned positions_[8];
  unsigned requested_ = 0;
};
#endif

/// The winding number at q through the tree (`children`: its nodes' ChildSpheres), its terms added by `sum`,
/// using `stack` of `capacity` entries; not a number when the stack would overflow (a tree deeper than any
/// the build makes), as in the kernel.
template <class T, class Sum>
float tree_winding_number(QueryRules<T> const& rules, HotSpots<T> const& hot, ChildSpheres const* children,
                          Vec3 const& q, Sum sum, unsigned* stack, unsigned capacity) {
  korvex::query::OneLane<ChildSpheres> lanes(rules.tree.nodes, children, stack, capacity);
  korvex::query::WindingNumber<T, Sum, HotSpots<T>> query(rules, hot, nullptr, q, sum);
  const bool complete = korvex::query::depth_first_walk(lanes, query, true);
  const float total = query.total();
  return complete ? total : std::numeric_limits<float>::quiet_NaN();
}

/// tree_winding_number with the sum the hot spots call for.
template <class T>
float tree_winding_number(QueryRules<T> const& rules, HotSpots<T> const& hot, ChildSpheres const* children,
                          Vec3 const& q, unsigned* stack, unsigned capacity) {
#if defined(__x86_64__)
  if (hot.batched) return tree_winding_number(rules, hot, children, q, BatchedSum(q), stack, capacity);
#endif
  return tree_winding_number(rules, hot, children, q, DirectSum{hot.expansion_term}, stack, capacity);
}

/// A surface of at most one cluster: every primitive in index order, plain float additions.
template <class T>
float single_cluster_winding_number(QueryRules<T> const& rules, Vec3 const& q) {
  float sum = 0.0f;
  for (unsigned k = 0; k < rules.tree.num_primitives; ++k) {
    sum = sum + T::load(rules.tree.geometry, k, rules.tree.num_primitives).contributionToQuery(q, rules.inv_epsilon);
  }
  return sum;
}

}  // namespace

template <class T>
void compute_winding_numbers(ComputeWindingNumbersParams<T> const& params, cudaStream_t stream, EngineForm form) {
  if (params.num_queries == 0) return;
  const float inv_epsilon = 1.0f / params.epsilon;
  const QueryRules<T> rules{params.tree(), params.beta * params.beta, inv_epsilon, T::far_field_reach(inv_epsilon)};
  if (params.num_primitives <= korvex::kClusterSize) {
    for_each_chunk(params.num_queries, [&](std::size_t begin, std::size_t end, unsigned) {
      for (std::size_t i = begin; i < end; ++i) {
        const unsigned qi = params.query_order[i];
        params.out[qi] = single_cluster_winding_number(rules, params.queries[qi]);
      }
    });
    return;
  }
  const unsigned capacity = korvex::stack_capacity(korvex::cluster_count(params.num_primitives), 1);
  const DeviceBuffer<unsigned> stacks(std::size_t(worker_count()) * capacity, stream);
  const HotSpots<T> hot = HotSpots<T>::of(form);
  // The backend's side array; a caller without one (a test) gets one gathered for this call.
  const std::vector<ChildSpheres> gathered =
      params.child_bounds == nullptr ? gather_child_spheres(rules.tree) : std::vector<ChildSpheres>{};
  ChildSpheres const* children = params.child_bounds == nullptr ? gathered.data() : params.child_bounds->spheres.data();
  for_each_chunk(params.num_queries, [&](std::size_t begin, std::size_t end, unsigned thread) {
    unsigned* stack = stacks.get() + std::size_t(thread) * capacity;
    for (std::size_t i = begin; i < end; ++i) {
      const unsigned qi = params.query_order[i];
      params.out[qi] = tree_winding_number(rules, hot, children, params.queries[qi], stack, capacity);
    }
  });
}

template void compute_winding_numbers<Triangle>(ComputeWindingNumbersParams<Triangle> const&, cudaStream_t, EngineForm);
template void compute_winding_numbers<PointNormal>(ComputeWindingNumbersParams<PointNormal> const&, cudaStream_t,
                                                   EngineForm);

}  // namespace korvex::cpu_engine
