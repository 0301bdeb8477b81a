#pragma once
// The boundary term's near edges four at a time (x86-64 with AVX2 and FMA), with the scalar form's bits: the
// settled real fans (korvex::real_fan) on four double lanes, the others by the scalar form, each edge's share
// added in order.
#include "exact_predicates.h"

namespace korvex::cpu_engine {

/// Whether this processor runs the vector form.
bool avx2_near_edges_available();

/// What query::EdgeByEdge adds, with four edges at a time where the processor allows.
struct NearEdgesInLanes {
  bool vectorized;

  template <int Direction>
  double add(double sum, const BoundaryEdge* edges, unsigned count, GridPoint const& g, RealPoint const& q,
             double step) const;
};

}  // namespace korvex::cpu_engine
