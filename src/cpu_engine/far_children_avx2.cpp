// The far-field test of a node's eight children at once (x86-64 with AVX2 and FMA, chosen at run time): the
// traversal's own test (korvex::is_far_from) compiled on eight lanes, so the same decisions.
#if defined(__x86_64__)
#include "child_spheres.h"
#include "lanes8.h"

namespace korvex::cpu_engine {

namespace {

// Declared here first, so that it is flattened (the entry point's first declaration, in the header, has no
// attributes).
KORVEX_LANES8_ENTRY unsigned far_lanes(float beta_sq, float reach, ChildSpheres const& c, Vec3 const& q) {
  using lanes8::Floats8;
  const lanes8::Vec3x8 centers{Floats8::load(c.x), Floats8::load(c.y), Floats8::load(c.z)};
  return lane_bits(is_far_from(lanes8::Vec3x8::broadcast(q), centers, Floats8::load(c.radius), beta_sq, reach));
}

}  // namespace

template <class T>
KORVEX_LANES8_ENTRY unsigned avx2_far_children(korvex::traversal_rules::QueryRules<T> const& rules,
                                               ChildSpheres const& c, Vec3 const& q) {
  return far_lanes(rules.beta_sq, rules.reach, c, q);
}

template unsigned avx2_far_children(korvex::traversal_rules::QueryRules<Triangle> const&, ChildSpheres const&,
                                    Vec3 const&);
template unsigned avx2_far_children(korvex::traversal_rules::QueryRules<PointNormal> const&, ChildSpheres const&,
                                    Vec3 const&);

}  // namespace korvex::cpu_engine
#endif
