#pragma once
// How an iterative least-squares solve ended.
#include <cstddef>

namespace korvex {

struct SolverReport {
  /// Iterations run (products with the operator and with its transpose, one each per iteration).
  std::size_t iterations = 0;
  /// The weighted residual norms |W^½(A x - b)| at the start (x = 0) and at the end.
  double initial_residual = 0.0;
  double residual = 0.0;
  /// Whether the normal equations' residual |Aᵀ W (b - A x)| fell below the tolerance times its first value
  /// before the iteration limit.
  bool converged = false;
};

}  // namespace korvex
