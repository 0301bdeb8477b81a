#pragma once
// The boundary term's near edges four at a time (x86-64 with AVX2 and FMA), agreeing with the scalar form to
// rounding: instead of one arctangent per edge, each lane multiplies its edges' fan numbers (complex numbers
// whose argument is the fan half angle) into a running product, kept within an eighth of a turn of the real
// axis by exact quarter turns that it counts, so that no argument wraps; one arctangent per lane ends the walk.
// Edges whose real fan is not settled, and edges of weight other than ±1, are added by the scalar form.
#include "exact_predicates.h"

namespace korvex::cpu_engine {

/// Whether this processor runs the vector form.
bool avx2_near_edges_available();

/// What query::EdgeByEdge adds, with four edges at a time where the processor allows. A fresh copy per query:
/// it keeps the lanes' products until `finish`.
struct NearEdgesInLanes {
  bool vectorized;
  /// Per lane, the product of its fan numbers so far (scaled by powers of two) and the quarter turns taken out.
  alignas(32) double real[4] = {1.0, 1.0, 1.0, 1.0};
  alignas(32) double imaginary[4] = {0.0, 0.0, 0.0, 0.0};
  alignas(32) double quarter_turns[4] = {0.0, 0.0, 0.0, 0.0};
  /// Whether any edge went into the products (otherwise their arguments are 0).
  bool multiplied = false;

  template <int Direction>
  double add(double sum, const BoundaryEdge* edges, unsigned count, GridPoint const& g, RealPoint const& q,
             double step);
  /// `sum` plus the lanes' products' arguments.
  double finish(double sum) const;
};

}  // namespace korvex::cpu_engine
