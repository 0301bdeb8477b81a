#pragma once
// Which engine answers queries. The CPU build has a native CPU engine (src/cpu_engine) that gives the device
// kernels' results bit for bit at CPU speed; it answers compute and brute_force unless the environment
// variable KORVEX_QUERY_ENGINE, read once, is `kernels`. The CUDA build has only the device kernels.
#include <cuda_runtime.h>

#include "kernels/traversal.h"
#include "native_form_selection.h"
#include "vec3.h"

namespace korvex {

/// Whether the native engine is selected (KORVEX_QUERY_ENGINE unset or `native`; `kernels` selects the
/// device kernels). Any other value is refused with std::runtime_error. Defined by the native engine only.
bool native_query_engine_selected();

}  // namespace korvex

namespace korvex::cpu_engine {

/// Which forms of its hot spots (exact cluster sums, expansion values, brute_force's loop) the engine uses: the fastest
/// this processor runs, or the portable ones (for comparisons; all give the same bits).
enum class EngineForm { fastest, portable };

/// compute_winding_numbers and compute_brute_force on the host's cores, complete on return (the CPU
/// device's work is complete when queued, so every stream order holds). Defined in the CPU build only.
template <class T>
void compute_winding_numbers(ComputeWindingNumbersParams<T> const& params, cudaStream_t stream,
                             EngineForm form = EngineForm::fastest);
template <class T>
void compute_brute_force(const Vec3* queries, const float* geometry, unsigned num_queries, unsigned num_primitives,
                         float* out, float epsilon, cudaStream_t stream, EngineForm form = EngineForm::fastest);

}  // namespace korvex::cpu_engine
