#pragma once
// The value of a stored expansion at a query, the engine's other hot spot. The shared device function
// computes it with the CPU device's general binary16 and bfloat16 operations; on x86-64 with F16C and FMA a
// form with the processor's own conversions gives the same bits several times faster. fastest() picks one at
// run time.
#include "cpu_features.h"
#include "kernels/traversal_rules.h"

namespace korvex::cpu_engine {

using ExpansionTermFunction = float (*)(Vec3 const& q, Vec3 const& center, TailorCoefficientsF16 const& c);

inline float portable_expansion_term(Vec3 const& q, Vec3 const& center, TailorCoefficientsF16 const& c) {
  return korvex::traversal_rules::expansion_term(q, center, c);
}

#if defined(__x86_64__)
/// Needs a processor with F16C and FMA.
float f16c_expansion_term(Vec3 const& q, Vec3 const& center, TailorCoefficientsF16 const& c);
#endif

/// One expansion to evaluate: its centre and its stored coefficients.
struct ExpansionRequest {
  const Vec3* center;
  const TailorCoefficientsF16* coefficients;
};

#if defined(__x86_64__)
/// Eight expansion values at q, each with f16c_expansion_term's bits. Needs a processor with AVX2, F16C and
/// FMA.
void avx2_expansion_terms(Vec3 const& q, ExpansionRequest const (&requests)[8], float (&terms)[8]);
#endif

/// The fastest form this processor runs.
inline ExpansionTermFunction fastest_expansion_term() {
#if defined(__x86_64__)
  if (processor_runs_f16c_fma()) return &f16c_expansion_term;
#endif
  return &portable_expansion_term;
}

/// Whether this processor runs avx2_expansion_terms.
inline bool expansion_terms_batched() { return processor_runs_avx2_fma() && processor_runs_f16c_fma(); }

}  // namespace korvex::cpu_engine
