#pragma once
// The native approximation of the winding number as a query kind of the depth-first walk, for one lane (the
// CPU build's default compute): a node's eight children are decided together by the tree's far-field test;
// the far ones add their float32 expansions there, all at once, and are left out of the walk (skipped, their
// terms already added); a near leaf cluster adds its parts' terms, each part of four primitives its float32
// expansion where far and its exact terms otherwise. The root, asked alone, adds its own expansion where it is
// far. `Forms` holds the terms (cpu_engine/fine_terms.h) and the far-field tests:
//   node_is_far(node, q), far_children(children, q)   the test of a node, the far slots among a node's children
//   node_term(n, q), cluster_term(j, q)               node n's or leaf cluster j's expansion at q
//   far_children_sum(n, children, far, q)             the sum of the expansions of node n's slots `far`
//   cluster_sum(j, q)                                 leaf cluster j's terms by parts
#include "query/depth_first_walk.h"
#include "vec3.h"

namespace korvex::query {

template <class Forms>
class FineWindingNumber {
 public:
  static constexpr bool kApproximates = true;
  static constexpr bool kSkips = true;

  FineWindingNumber(Forms const& forms, Vec3 const& q) : forms_(forms), q_(q) {}

  /// Asked of the root only: every other node is decided with its siblings.
  template <class Lanes, class Node>
  Verdict node_verdict(Lanes const&, Node const& node, unsigned) const {
    return forms_.node_is_far(node, q_) ? Verdict::approximate : Verdict::open;
  }
  /// Not asked by one lane, which decides every cluster with its siblings.
  template <class Lanes>
  Verdict cluster_verdict(Lanes const&, unsigned) const {
    return Verdict::open;
  }
  template <class Lanes>
  void far_node(Lanes const&, unsigned n, bool mine) {
    if (mine) sum_ += forms_.node_term(n, q_);
  }
  template <class Lanes>
  void far_cluster(Lanes const&, unsigned j, bool mine) {
    if (mine) sum_ += forms_.cluster_term(j, q_);
  }
  /// Adds the far children's expansions and leaves those children out.
  template <class Children>
  ChildVerdicts child_verdicts(unsigned n, Children const& children) {
    const unsigned far = forms_.far_children(children, q_) & (children.leaves | children.internals);
    if (far != 0) sum_ += forms_.far_children_sum(n, children, far, q_);
    return {0u, far};
  }
  template <class Lanes>
  void near_cluster(Lanes const&, unsigned j, unsigned) {
    sum_ += forms_.cluster_sum(j, q_);
  }

  /// The winding number: every term added.
  float total() const { return sum_; }

 private:
  Forms const& forms_;
  Vec3 q_;
  float sum_ = 0.0f;
};

}  // namespace korvex::query
