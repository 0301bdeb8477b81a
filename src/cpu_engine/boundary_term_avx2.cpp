// The boundary term over eight edges at a time: four edges per double vector up to the fan triangle's
// numerator and denominator, then eight lanes of the float arctangent. The denominator and the arctangent are
// the scalar form's own functions (korvex::fan_denominator, korvex::atan2f) compiled on lanes, the numerator
// the same determinant in double (exact within kLaneQueryLimit), so each edge's share has the scalar bits;
// the shares are then added one by one in the edges' order. The rare edges with a zero determinant take the
// scalar form's limits.
#include "boundary_term_avx2.h"

#include "cpu_features.h"

#if defined(__x86_64__)
#include "lanes8.h"
#endif

namespace korvex::cpu_engine {

BoundaryEdgeLanes::BoundaryEdgeLanes(const BoundaryEdge* edges, std::size_t count) : edges(edges), count(count) {
  const std::size_t padded = (count + 7) / 8 * 8;
  for (int k = 0; k < 3; ++k) a[k].resize(padded), b[k].resize(padded);
  weight.resize(padded);
  for (std::size_t i = 0; i < padded; ++i) {
    BoundaryEdge const& edge = edges[i < count ? i : count - 1];
    for (int k = 0; k < 3; ++k) a[k][i] = edge.a[k], b[k][i] = edge.b[k];
    weight[i] = edge.weight;
  }
}

bool avx2_boundary_term_available() { return processor_runs_avx2_fma(); }

#if defined(__x86_64__)
namespace {

using lanes8::Doubles4;
using lanes8::Floats8;

/// Frame axis i of the ray `direction` is the grid axis (direction / 2 + i) % 3, negated on the first two
/// frame axes for the + directions: to_ray_frame's rotations.
constexpr int source_axis(int direction, int i) { return (direction / 2 + i) % 3; }
constexpr bool negated(int direction, int i) { return direction % 2 == 1 && i < 2; }

struct FrameLanes {
  Doubles4 x, y, z;
};

/// p - r in the frame of the ray `Direction`, from grid coordinates: r - p on a negated axis, which is what
/// the scalar form's difference of negated coordinates gives (+0 included).
template <int Direction, int I>
KORVEX_LANES8_ENTRY Doubles4 frame_axis(Doubles4 const p[3], Doubles4 const r[3]) {
  constexpr int k = source_axis(Direction, I);
  return negated(Direction, I) ? r[k] - p[k] : p[k] - r[k];
}
template <int Direction>
KORVEX_LANES8_ENTRY FrameLanes frame_difference(Doubles4 const p[3], Doubles4 const r[3]) {
  return {frame_axis<Direction, 0>(p, r), frame_axis<Direction, 1>(p, r), frame_axis<Direction, 2>(p, r)};
}

/// The fan triangle's numerator (the edge's determinant, exact for queries within kLaneQueryLimit) and
/// denominator (korvex::fan_denominator on lanes) for edges i to i + 3.
template <int Direction>
KORVEX_LANES8_ENTRY void fan_operands(BoundaryEdgeLanes const& lanes, std::size_t i, Doubles4 const q[3],
                                      Doubles4& numerator, Doubles4& denominator) {
  Doubles4 a[3], b[3];
  for (int k = 0; k < 3; ++k) a[k] = _mm256_loadu_pd(&lanes.a[k][i]), b[k] = _mm256_loadu_pd(&lanes.b[k][i]);
  const FrameLanes v0 = frame_difference<Direction>(a, q);
  const FrameLanes v1 = frame_difference<Direction>(b, q);
  const FrameLanes edge = frame_difference<Direction>(b, a);
  const FrameLanes qa = frame_difference<Direction>(q, a);
  numerator = edge.y * qa.z - edge.z * qa.y;
  const Doubles4 l0 = fan_length(v0.x, v0.y, v0.z);
  const Doubles4 l1 = fan_length(v1.x, v1.y, v1.z);
  denominator = fan_denominator(v0.x, v0.y, v0.z, v1.x, v1.y, v1.z, l0, l1);
}

template <int Direction>
KORVEX_LANES8_ENTRY double half_angles(BoundaryEdgeLanes const& lanes, GridPoint const& g) {
  const Doubles4 q[3] = {double(g.x), double(g.y), double(g.z)};
  double sum = 0.0;
  for (std::size_t i = 0; i < lanes.count; i += 8) {
    Doubles4 numerator[2], denominator[2];
    fan_operands<Direction>(lanes, i, q, numerator[0], denominator[0]);
    fan_operands<Direction>(lanes, i + 4, q, numerator[1], denominator[1]);
    const Floats8 angle = korvex::atan2f(lanes8::to_floats(numerator[0], numerator[1]),
                                         lanes8::to_floats(denominator[0], denominator[1]));
    // Each edge's share as the scalar form computes it: its weight times the float angle, in double.
    alignas(32) double share[8];
    _mm256_store_pd(share,
                    _mm256_mul_pd(_mm256_loadu_pd(&lanes.weight[i]), _mm256_cvtps_pd(_mm256_castps256_ps128(angle.v))));
    _mm256_store_pd(share + 4, _mm256_mul_pd(_mm256_loadu_pd(&lanes.weight[i + 4]),
                                             _mm256_cvtps_pd(_mm256_extractf128_ps(angle.v, 1))));
    const unsigned grazing = lane_bits(numerator[0] == 0.0) | lane_bits(numerator[1] == 0.0) << 4;
    const std::size_t in_block = lanes.count - i < 8 ? lanes.count - i : 8;
    for (std::size_t k = 0; k < in_block; ++k) {
      sum += ((grazing >> k) & 1u) == 0 ? share[k] : edge_half_angle<Direction>(lanes.edges[i + k], g);
    }
  }
  return sum;
}

}  // namespace

double avx2_boundary_half_angles(BoundaryEdgeLanes const& lanes, int direction, GridPoint const& q) {
  return with_ray_direction(direction, [&](auto d) { return half_angles<decltype(d)::value>(lanes, q); });
}
#endif

}  // namespace korvex::cpu_engine
