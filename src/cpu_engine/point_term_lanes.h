#pragma once
// The point term on eight lanes (x86-64 with AVX2 and FMA): the lanes within 2·epsilon of their point, where
// the kernel is smoothed, are answered by the scalar form, so every lane has its float instantiation's bits.
#if defined(__x86_64__)
#include "geometry.h"
#include "kernels/traversal_rules.h"
#include "lanes8.h"

namespace korvex::cpu_engine {

/// The scalar point term of primitive p at q, out of line: the lanes within 2·epsilon.
[[gnu::noinline]] inline float scalar_point_term(korvex::traversal_rules::QueryRules<PointNormal> const& rules,
                                                 unsigned p, Vec3 const& q) {
  return rules.primitive_term(PointNormal::load(rules.tree.geometry, p, rules.tree.num_primitives), true, q);
}

/// The point term's near-range hook on lanes: the plain factor, with the lanes within 2·epsilon (not
/// coincident) noted for the scalar form.
struct NearLanes {
  unsigned* scalar;
  KORVEX_LANES8_ENTRY lanes8::Floats8 operator()(lanes8::Floats8 x, lanes8::Floats8 r2, lanes8::Floats8 r,
                                                 lanes8::Floats8 /*inv_epsilon*/, lanes8::Mask8 coincident) const {
    *scalar = lane_bits(x < 2.0f && !coincident);
    return plain_dipole_factor(r2, r);
  }
};

/// The point terms at q of the points whose positions and normals are `positions` and `normals` (lane l is
/// primitive first(l) of the rules' tree, for the scalar form).
template <class First>
KORVEX_LANES8_ENTRY lanes8::Floats8 point_terms(korvex::traversal_rules::QueryRules<PointNormal> const& rules,
                                                lanes8::Vec3x8 const& positions, lanes8::Vec3x8 const& normals,
                                                Vec3 const& q, First&& first) {
  unsigned scalar = 0;
  lanes8::Floats8 terms = point_term(positions - lanes8::Vec3x8::broadcast(q), normals,
                                     lanes8::Floats8(rules.inv_epsilon), NearLanes{&scalar});
  if (scalar != 0) {
    terms = with_lanes_replaced(terms, scalar, [&](unsigned l) { return scalar_point_term(rules, first(l), q); });
  }
  return terms;
}

}  // namespace korvex::cpu_engine
#endif
