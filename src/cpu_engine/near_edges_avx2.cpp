// The boundary term's near edges in four double lanes: the real fans of korvex::real_fan instantiated on
// lanes8::Doubles4, the lanes that are not settled by the scalar consistent form.
#include "cpu_engine/near_edges_avx2.h"

#include "cpu_engine/cpu_features.h"
#include "query/boundary_term.h"

#if defined(__x86_64__)
#include "cpu_engine/lanes8.h"
#endif

namespace korvex::cpu_engine {
namespace {

#if defined(__x86_64__)
using lanes8::Doubles4;

/// Four lanes of one coordinate of the edges' real offsets from q in the ray frame.
struct EdgeOffsets {
  alignas(32) double v[6][4];  // v0x, v0y, v0z, v1x, v1y, v1z
};

template <int Direction>
KORVEX_LANES8_ENTRY double add_in_lanes(double sum, const BoundaryEdge* edges, unsigned count, GridPoint const& g,
                                        RealPoint const& q, double step) {
  const RealPoint rq = to_ray_frame<Direction>(q);
  for (unsigned base = 0; base < count; base += 4) {
    const unsigned lanes = count - base < 4 ? count - base : 4;
    EdgeOffsets o;
    for (unsigned l = 0; l < 4; ++l) {
      BoundaryEdge const& e = edges[base + (l < lanes ? l : lanes - 1)];
      const RealPoint a = to_ray_frame<Direction>(e.real_start()), b = to_ray_frame<Direction>(e.real_end());
      const double offsets[6] = {a.x - rq.x, a.y - rq.y, a.z - rq.z, b.x - rq.x, b.y - rq.y, b.z - rq.z};
      for (int c = 0; c < 6; ++c) o.v[c][l] = offsets[c];
    }
    const auto lane = [&](int c) { return Doubles4(_mm256_load_pd(o.v[c])); };
    const RealFan<Doubles4> fan = real_fan(lane(0), lane(1), lane(2), lane(3), lane(4), lane(5), Doubles4(step));
    alignas(32) double angle[4];
    _mm256_store_pd(angle, fan.angle.v);
    const unsigned settled = lanes8::lane_bits(fan.settled);
    for (unsigned l = 0; l < lanes; ++l) {
      BoundaryEdge const& e = edges[base + l];
      double h = angle[l];
      if ((settled >> l & 1u) == 0) {
        h = unsettled_fan_half_angle(to_ray_frame<Direction>(e.start()), to_ray_frame<Direction>(e.end()),
                                     to_ray_frame<Direction>(g), o.v[0][l], o.v[1][l], o.v[2][l], o.v[3][l],
                                     o.v[4][l], o.v[5][l], h);
      }
      sum += double(e.weight) * h;
    }
  }
  return sum;
}
#endif

}  // namespace

bool avx2_near_edges_available() {
#if defined(__x86_64__)
  return processor_runs_avx2_fma();
#else
  return false;
#endif
}

template <int Direction>
double NearEdgesInLanes::add(double sum, const BoundaryEdge* edges, unsigned count, GridPoint const& g,
                             RealPoint const& q, double step) const {
#if defined(__x86_64__)
  if (vectorized) return add_in_lanes<Direction>(sum, edges, count, g, q, step);
#endif
  return query::EdgeByEdge{}.add<Direction>(sum, edges, count, g, q, step);
}

template double NearEdgesInLanes::add<0>(double, const BoundaryEdge*, unsigned, GridPoint const&, RealPoint const&, double) const;
template double NearEdgesInLanes::add<1>(double, const BoundaryEdge*, unsigned, GridPoint const&, RealPoint const&, double) const;
template double NearEdgesInLanes::add<2>(double, const BoundaryEdge*, unsigned, GridPoint const&, RealPoint const&, double) const;
template double NearEdgesInLanes::add<3>(double, const BoundaryEdge*, unsigned, GridPoint const&, RealPoint const&, double) const;
template double NearEdgesInLanes::add<4>(double, const BoundaryEdge*, unsigned, GridPoint const&, RealPoint const&, double) const;
template double NearEdgesInLanes::add<5>(double, const BoundaryEdge*, unsigned, GridPoint const&, RealPoint const&, double) const;

}  // namespace korvex::cpu_engine
