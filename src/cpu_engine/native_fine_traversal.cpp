// compute on the host's cores, the CPU build's default: the runner of the native approximation
// (query/fine_winding_number.h) on the one-lane depth-first walk, with the fine level built beside the tree
// (fine_expansions.h). It decides nodes, clusters and the parts of near clusters by the kernels' far-field
// test, at betas a little larger than the caller's (native_engine.h), so that its error stays below the
// kernels' at every beta. Each query's terms come in a fixed order, so results do not depend on the order, chunking or
// thread count of the queries. Queries go to the workers in chunks of the Morton order.
#include <cstddef>
#include <limits>
#include <memory>

#include "child_bounds.h"
#include "cpu_engine/native_engine.h"
#include "cpu_host/host_parallel.h"
#include "device_buffer.h"
#include "fine_terms.h"
#include "query/fine_winding_number.h"
#include "query/one_lane.h"

namespace korvex::cpu_engine {
namespace {

using korvex::traversal_rules::QueryRules;

/// The fine kind's forms on one lane.
template <class T>
struct FineForms {
  FineRules<T> rules;
  FarChildren<T> far_test;
  FineTerms<T> terms;
  FineExpansions const& fine;

  bool node_is_far(BVH8Node const& node, Vec3 const& q) const { return rules.rules.far(q, node.getAABB()); }
  unsigned far_children(ChildSpheres const& c, Vec3 const& q) const { return far_test(rules.rules, c, q); }
  float node_term(unsigned n, Vec3 const& q) const {
    return expansion_term(fine.nodes[n], rules.rules.tree.nodes[n].center_of_mass, q);
  }
  float cluster_term(unsigned j, Vec3 const& q) const {
    return expansion_term(fine.clusters[j], rules.rules.tree.leaf_aabbs[j].center_of_mass, q);
  }
  float far_children_sum(unsigned n, ChildSpheres const& c, unsigned far, Vec3 const& q) const {
    return terms.far_children_sum(c, fine.children[n], far, q);
  }
  float cluster_sum(unsigned j, Vec3 const& q) const { return terms.cluster_sum(rules, j, q); }
};

/// The winding number at q through the tree (`children`: its nodes' ChildSpheres) using `stack` of `capacity`
/// entries; not a number when the stack would overflow (a tree deeper than any the build makes).
template <class T>
float fine_winding_number(FineForms<T> const& forms, ChildSpheres const* children, Vec3 const& q, unsigned* stack,
                          unsigned capacity) {
  korvex::query::OneLane<ChildSpheres> lanes(forms.rules.rules.tree.nodes, children, stack, capacity);
  korvex::query::FineWindingNumber<FineForms<T>> query(forms, q);
  const bool complete = korvex::query::depth_first_walk(lanes, query, true);
  return complete ? query.total() : std::numeric_limits<float>::quiet_NaN();
}

}  // namespace

template <class T>
void compute_fine_winding_numbers(ComputeWindingNumbersParams<T> const& params, cudaStream_t stream, EngineForm form) {
  if (params.num_queries == 0) return;
  // A surface of one cluster has no tree: every query sums it exactly, as the kernels' runner does.
  if (params.num_primitives <= korvex::kClusterSize) return compute_winding_numbers(params, stream, form);
  const float inv_epsilon = 1.0f / params.epsilon;
  const float node_beta = params.beta * kNodeBetaFactor;
  const float part_beta = params.beta * kPartBetaFactor<T>;
  const QueryRules<T> rules{params.tree(), node_beta * node_beta, inv_epsilon, T::far_field_reach(inv_epsilon)};
  // The backend's side structure; a caller without one (a test) gets one built for this call.
  const std::shared_ptr<ChildBounds> built = params.child_bounds == nullptr ? build_child_bounds(rules.tree) : nullptr;
  ChildBounds const& bounds = params.child_bounds == nullptr ? *built : *params.child_bounds;
  const FineForms<T> forms{{rules, part_beta * part_beta, &bounds.fine},
                           form == EngineForm::portable ? FarChildren<T>::portable() : FarChildren<T>::fastest(),
                           form == EngineForm::portable ? FineTerms<T>::portable() : FineTerms<T>::fastest(),
                           bounds.fine};
  const unsigned capacity = korvex::stack_capacity(korvex::cluster_count(params.num_primitives), 1);
  const DeviceBuffer<unsigned> stacks(std::size_t(worker_count()) * capacity, stream);
  for_each_chunk(params.num_queries, [&](std::size_t begin, std::size_t end, unsigned thread) {
    unsigned* stack = stacks.get() + std::size_t(thread) * capacity;
    for (std::size_t i = begin; i < end; ++i) {
      const unsigned qi = params.query_order[i];
      params.out[qi] = fine_winding_number(forms, bounds.spheres.data(), params.queries[qi], stack, capacity);
    }
  });
}

template void compute_fine_winding_numbers<Triangle>(ComputeWindingNumbersParams<Triangle> const&, cudaStream_t,
                                                     EngineForm);
template void compute_fine_winding_numbers<PointNormal>(ComputeWindingNumbersParams<PointNormal> const&, cudaStream_t,
                                                        EngineForm);

}  // namespace korvex::cpu_engine
