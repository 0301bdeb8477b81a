#pragma once
// The native query engine's entry points (CPU build only): the queries on the host's cores, giving the device
// kernels' results bit for bit (compute's default, the native approximation, aside), each complete on return
// (the CPU device's work is complete when queued, so every stream order holds). src/cpu_host/native_forms.cpp puts them in the CPU build's table of forms.
#include <cuda_runtime.h>

#include <type_traits>

#include "empty_cells.h"
#include "exact_surface.h"
#include "kernels/closest_point_query.h"
#include "kernels/exact_query.h"
#include "kernels/gradient.h"
#include "kernels/traversal.h"
#include "native_child_bounds.h"
#include "tree_view.h"
#include "vec3.h"

namespace korvex::cpu_engine {

/// Which forms of its hot spots (exact cluster sums, expansion values, brute_force's loop) the engine uses: the fastest
/// this processor runs, or the portable ones (for comparisons; all give the same bits).
enum class EngineForm { fastest, portable };

/// compute_winding_numbers and compute_brute_force on the host's cores, with the kernels' bits.
template <class T>
void compute_winding_numbers(ComputeWindingNumbersParams<T> const& params, cudaStream_t stream,
                             EngineForm form = EngineForm::fastest);

/// The native approximation's betas over the caller's: nodes and clusters are tested at kNodeBetaFactor·beta,
/// the parts of near clusters at kPartBetaFactor<T>·beta. Its float32 expansions of nodes and clusters are no
/// more accurate than the kernels' (their truncation dominates), so these margins are what keeps its errors at
/// or below the kernels' at every beta, the parts' own included (test_cpu_engine_fine).
inline constexpr float kNodeBetaFactor = 1.1f;
template <class T>
inline constexpr float kPartBetaFactor = std::is_same_v<T, PointNormal> ? 2.5f : 1.5f;

/// compute_winding_numbers by the native approximation: its own terms (float32 expansions of nodes, clusters
/// and parts of four primitives), deterministic, with an error no larger than the kernels' at every beta.
template <class T>
void compute_fine_winding_numbers(ComputeWindingNumbersParams<T> const& params, cudaStream_t stream,
                                  EngineForm form = EngineForm::fastest);
template <class T>
void compute_brute_force(const Vec3* queries, const float* geometry, unsigned num_queries, unsigned num_primitives,
                         float* out, float epsilon, cudaStream_t stream, EngineForm form = EngineForm::fastest);

/// Closest points: every query on one core, all cores at once.
template <class T>
void compute_closest_points(ClosestPointParams<T> const& params, EngineForm form = EngineForm::fastest);

/// compute_winding_gradients on the host's cores: the kernel's walk and terms with one lane per query.
template <class T>
void compute_winding_gradients(WindingGradientParams<T> const& params);

/// Exact queries: every query on one core, all cores at once.
void compute_exact_winding_numbers(ExactQueryParams const& params);

/// The empty cells of the surface that `surface` describes (its query fields are not read): none unless it is
/// closed (no boundary edges). Marks cells on all cores and evaluates one exact query per region with the
/// native engine.
EmptyCells build_empty_cells(ExactQueryParams const& surface);
/// The empty cells of `surface`, built beside `tree`.
inline EmptyCells build_empty_cells(TreeView<Triangle> const& tree, ExactSurface const& surface) {
  return build_empty_cells(exact_query_params(tree, surface, nullptr, nullptr, 0, kAutomaticRay, nullptr, nullptr));
}

/// What the exact queries read beside `surface`: the children's boxes on its grid, added to `bounds` (when
/// there are any) and named by the surface, then its empty cells, which the walks that evaluate them use.
inline void prepare_exact(TreeView<Triangle> const& tree, ExactSurface& surface, ChildBounds* bounds) {
  if (bounds != nullptr) {
    add_ray_bounds(*bounds, exact_query_params(tree, surface, nullptr, nullptr, 0, kAutomaticRay, nullptr, nullptr));
    surface.child_bounds = bounds;
  }
  surface.empty_cells = build_empty_cells(tree, surface);
}

}  // namespace korvex::cpu_engine
