// The boundary term's near edges in four double lanes: each settled edge of weight ±1 contributes its fan
// number d + i n (n the fan's numerator, d its denominator, both scaled by the same positive factor so that no
// division is needed) to its lane's product; the product's argument is the sum of the fan half angles.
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
using lanes8::Mask4;

/// A helper of the vector form (inlined into add_in_lanes).
#define KORVEX_DOUBLES4 [[gnu::target("avx2,f16c,fma")]] inline

/// Four complex numbers and the quarter turns taken out of them.
struct Turned {
  Doubles4 re, im, quarters;
};

KORVEX_DOUBLES4 Mask4 both(Mask4 a, Mask4 b) { return {_mm256_and_pd(a.v, b.v)}; }

/// z turned by a multiple of a quarter turn into the sector |arg| <= π/4 (exactly: a rotation by ±i or -1
/// only swaps and negates), the quarter turns added to `quarters`. A number on the negative real axis counts
/// as +π or -π by the sign of its imaginary part, as atan2 does.
KORVEX_DOUBLES4 Turned into_first_sector(Turned z) {
  const Doubles4 ar = fabs(z.re), ai = fabs(z.im);
  const Mask4 up = z.im > ar, down = Doubles4(0.0) - z.im > ar, left = z.re < Doubles4(0.0) - ai;
  const Doubles4 half_turn = select(sign_bit_set(z.im), Doubles4(-2.0), Doubles4(2.0));
  Doubles4 re = select(left, Doubles4(0.0) - z.re, z.re), im = select(left, Doubles4(0.0) - z.im, z.im);
  re = select(up, z.im, select(down, Doubles4(0.0) - z.im, re));
  im = select(up, Doubles4(0.0) - z.re, select(down, z.re, im));
  const Doubles4 turns = select(up, Doubles4(1.0), select(down, Doubles4(-1.0), select(left, half_turn, Doubles4(0.0))));
  return {re, im, z.quarters + turns};
}

/// z scaled by the power of two that brings its larger component into [1, 2) (zero stays zero), so that long
/// products neither overflow nor underflow; the argument is unchanged.
KORVEX_DOUBLES4 Turned normalized(Turned z) {
  const __m256i exponent_bits = _mm256_set1_epi64x(0x7FF0000000000000);
  const __m256d larger = _mm256_max_pd(fabs(z.re).v, fabs(z.im).v);
  const __m256i exponent = _mm256_and_si256(_mm256_castpd_si256(larger), exponent_bits);
  const __m256i inverse = _mm256_sub_epi64(_mm256_set1_epi64x(std::int64_t(2046) << 52), exponent);
  const Doubles4 scale(_mm256_castsi256_pd(_mm256_and_si256(inverse, exponent_bits)));
  return {z.re * scale, z.im * scale, z.quarters};
}

/// l + x of an endpoint's offset as a fraction top / bottom with bottom > 0: l + x itself where x >= 0,
/// (y² + z²) / (l - x) otherwise (no cancellation), without dividing.
struct Fraction {
  Doubles4 top, bottom;
};
KORVEX_DOUBLES4 Fraction length_plus_x_fraction(Doubles4 x, Doubles4 y, Doubles4 z) {
  const Doubles4 l = fan_length(x, y, z);
  const Mask4 ahead = x >= Doubles4(0.0);
  return {select(ahead, l + x, y * y + z * z), select(ahead, Doubles4(1.0), l - x)};
}

/// Four lanes of one coordinate of the edges' real offsets from q in the ray frame, and their weights.
struct EdgeOffsets {
  alignas(32) double v[6][4];  // v0x, v0y, v0z, v1x, v1y, v1z
  alignas(32) double weight[4];
};

template <int Direction>
KORVEX_LANES8_ENTRY double add_in_lanes(NearEdgesInLanes& lanes_state, double sum, const BoundaryEdge* edges,
                                        unsigned count, GridPoint const& g, RealPoint const& q, double step) {
  const RealPoint rq = to_ray_frame<Direction>(q);
  Turned product{_mm256_load_pd(lanes_state.real), _mm256_load_pd(lanes_state.imaginary),
                 _mm256_load_pd(lanes_state.quarter_turns)};
  for (unsigned base = 0; base < count; base += 4) {
    const unsigned lanes = count - base < 4 ? count - base : 4;
    EdgeOffsets o;
    for (unsigned l = 0; l < 4; ++l) {
      BoundaryEdge const& e = edges[base + (l < lanes ? l : lanes - 1)];
      const RealPoint a = to_ray_frame<Direction>(e.real_start()), b = to_ray_frame<Direction>(e.real_end());
      const double offsets[6] = {a.x - rq.x, a.y - rq.y, a.z - rq.z, b.x - rq.x, b.y - rq.y, b.z - rq.z};
      for (int c = 0; c < 6; ++c) o.v[c][l] = offsets[c];
      o.weight[l] = l < lanes ? double(e.weight) : 0.0;
    }
    const auto lane = [&](int c) { return Doubles4(_mm256_load_pd(o.v[c])); };
    const Doubles4 v0x = lane(0), v0y = lane(1), v0z = lane(2), v1x = lane(3), v1y = lane(4), v1z = lane(5);
    const Doubles4 weight(_mm256_load_pd(o.weight));
    const Doubles4 numerator = v0y * v1z - v0z * v1y;
    const Mask4 in_product = both(fan_settled(numerator, v0y, v0z, v1y, v1z, Doubles4(step)),
                                  fabs(weight) == Doubles4(1.0));
    // d = (l0 + x0)(l1 + x1) + y0 y1 + z0 z1 and n, both times the fractions' bottoms.
    const Fraction f0 = length_plus_x_fraction(v0x, v0y, v0z), f1 = length_plus_x_fraction(v1x, v1y, v1z);
    const Doubles4 bottoms = f0.bottom * f1.bottom;
    const Doubles4 re = f0.top * f1.top + (v0y * v1y + v0z * v1z) * bottoms;
    const Doubles4 im = numerator * bottoms * weight;  // weight -1: the conjugate
    const Turned z = into_first_sector({select(in_product, re, Doubles4(1.0)), select(in_product, im, Doubles4(0.0)),
                                        Doubles4(0.0)});
    const Doubles4 times_re = product.re * z.re - product.im * z.im;
    const Doubles4 times_im = product.re * z.im + product.im * z.re;
    product = normalized(into_first_sector({times_re, times_im, product.quarters + z.quarters}));
    for (unsigned rest = ~lanes8::lane_bits(in_product) & ((1u << lanes) - 1u); rest != 0; rest &= rest - 1) {
      sum += consistent_edge_half_angle<Direction>(edges[base + unsigned(__builtin_ctz(rest))], g, q, step);
    }
  }
  _mm256_store_pd(lanes_state.real, product.re.v);
  _mm256_store_pd(lanes_state.imaginary, product.im.v);
  _mm256_store_pd(lanes_state.quarter_turns, product.quarters.v);
  lanes_state.multiplied = true;
  return sum;
}

/// The sum of the lanes' products' arguments, the quarter turns included.
KORVEX_LANES8_ENTRY double lane_arguments(NearEdgesInLanes const& lanes_state) {
  const Doubles4 argument = precise_atan2(Doubles4(_mm256_load_pd(lanes_state.imaginary)),
                                          Doubles4(_mm256_load_pd(lanes_state.real))) +
                            Doubles4(0.5 * kPi) * Doubles4(_mm256_load_pd(lanes_state.quarter_turns));
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, argument.v);
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}
#undef KORVEX_DOUBLES4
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
                             RealPoint const& q, double step) {
#if defined(__x86_64__)
  if (vectorized) return add_in_lanes<Direction>(*this, sum, edges, count, g, q, step);
#endif
  return query::EdgeByEdge{}.add<Direction>(sum, edges, count, g, q, step);
}

double NearEdgesInLanes::finish(double sum) const {
#if defined(__x86_64__)
  if (multiplied) return sum + lane_arguments(*this);
#endif
  return sum;
}

template double NearEdgesInLanes::add<0>(double, const BoundaryEdge*, unsigned, GridPoint const&, RealPoint const&, double);
template double NearEdgesInLanes::add<1>(double, const BoundaryEdge*, unsigned, GridPoint const&, RealPoint const&, double);
template double NearEdgesInLanes::add<2>(double, const BoundaryEdge*, unsigned, GridPoint const&, RealPoint const&, double);
template double NearEdgesInLanes::add<3>(double, const BoundaryEdge*, unsigned, GridPoint const&, RealPoint const&, double);
template double NearEdgesInLanes::add<4>(double, const BoundaryEdge*, unsigned, GridPoint const&, RealPoint const&, double);
template double NearEdgesInLanes::add<5>(double, const BoundaryEdge*, unsigned, GridPoint const&, RealPoint const&, double);

}  // namespace korvex::cpu_engine
