// The boundary term over eight edges at a time: four edges per double vector up to the fan triangle's
// numerator and denominator, then eight lanes of the float arctangent. Every operation is the scalar form's
// (fan_half_angle, korvex::atan2f), in the same order and rounding, so each edge's share has the scalar bits;
// the shares are then added one by one in the edges' order. The rare edges with a zero determinant take the
// scalar form's limits.
#include "boundary_term_avx2.h"

#include "cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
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
#define KORVEX_LANES [[gnu::target("avx2,fma"), gnu::always_inline]] inline

namespace {

/// Frame axis i of the ray `direction` is the grid axis (direction / 2 + i) % 3, negated on the first two
/// frame axes for the + directions: to_ray_frame's rotations.
constexpr int source_axis(int direction, int i) { return (direction / 2 + i) % 3; }
constexpr bool negated(int direction, int i) { return direction % 2 == 1 && i < 2; }

struct FrameLanes {
  __m256d x, y, z;
};

/// p - r in the frame of the ray `Direction`, from grid coordinates: r - p on a negated axis, which is what
/// the scalar form's difference of negated coordinates gives (+0 included).
template <int Direction, int I>
KORVEX_LANES __m256d frame_axis(__m256d const p[3], __m256d const r[3]) {
  constexpr int k = source_axis(Direction, I);
  return negated(Direction, I) ? _mm256_sub_pd(r[k], p[k]) : _mm256_sub_pd(p[k], r[k]);
}
template <int Direction>
KORVEX_LANES FrameLanes frame_difference(__m256d const p[3], __m256d const r[3]) {
  return {frame_axis<Direction, 0>(p, r), frame_axis<Direction, 1>(p, r), frame_axis<Direction, 2>(p, r)};
}

/// length_plus_x on four lanes: l + x, and where x < 0 on any lane the other branch, picked by the sign of x.
KORVEX_LANES __m256d length_plus_x(__m256d x, __m256d y, __m256d z, __m256d length) {
  const __m256d ahead = _mm256_add_pd(length, x);
  const __m256d is_ahead = _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_GE_OQ);
  if (_mm256_movemask_pd(is_ahead) == 0xF) return ahead;
  const __m256d behind = _mm256_div_pd(_mm256_add_pd(_mm256_mul_pd(y, y), _mm256_mul_pd(z, z)), _mm256_sub_pd(length, x));
  return _mm256_blendv_pd(behind, ahead, is_ahead);
}

KORVEX_LANES __m256d length(FrameLanes const& v) {
  return _mm256_sqrt_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(v.x, v.x), _mm256_mul_pd(v.y, v.y)), _mm256_mul_pd(v.z, v.z)));
}

/// The fan triangle's numerator (the edge's determinant, exact for queries within kLaneQueryLimit) and
/// denominator for edges i to i + 3.
template <int Direction>
KORVEX_LANES void fan_operands(BoundaryEdgeLanes const& lanes, std::size_t i, __m256d const q[3], __m256d& numerator,
                               __m256d& denominator) {
  __m256d a[3], b[3];
  for (int k = 0; k < 3; ++k) a[k] = _mm256_loadu_pd(&lanes.a[k][i]), b[k] = _mm256_loadu_pd(&lanes.b[k][i]);
  const FrameLanes v0 = frame_difference<Direction>(a, q);
  const FrameLanes v1 = frame_difference<Direction>(b, q);
  const FrameLanes edge = frame_difference<Direction>(b, a);
  const FrameLanes qa = frame_difference<Direction>(q, a);
  numerator = _mm256_sub_pd(_mm256_mul_pd(edge.y, qa.z), _mm256_mul_pd(edge.z, qa.y));
  const __m256d l0 = length(v0);
  const __m256d l1 = length(v1);
  denominator = _mm256_add_pd(_mm256_mul_pd(length_plus_x(v0.x, v0.y, v0.z, l0), length_plus_x(v1.x, v1.y, v1.z, l1)),
                              _mm256_add_pd(_mm256_mul_pd(v0.y, v1.y), _mm256_mul_pd(v0.z, v1.z)));
}

KORVEX_LANES __m256 to_floats(__m256d low, __m256d high) {
  return _mm256_set_m128(_mm256_cvtpd_ps(high), _mm256_cvtpd_ps(low));
}

/// korvex::atan_unit_interval on eight lanes.
KORVEX_LANES __m256 atan_unit_interval(__m256 t) {
  const __m256 z = _mm256_mul_ps(t, t);
  __m256 p = _mm256_set1_ps(-0.0017936245f);
  for (float c : {0.010914618f, -0.031177869f, 0.057957616f, -0.08403452f, 0.109521866f, -0.14264242f, 0.19998549f,
                  -0.333333f}) {
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(c));
  }
  return _mm256_fmadd_ps(_mm256_mul_ps(t, z), p, t);
}

/// korvex::atan2f on eight lanes, for finite arguments.
KORVEX_LANES __m256 atan2_lanes(__m256 y, __m256 x) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 ax = _mm256_andnot_ps(sign, x);
  const __m256 ay = _mm256_andnot_ps(sign, y);
  const __m256 swapped = _mm256_cmp_ps(ay, ax, _CMP_GT_OQ);
  const __m256 x_negative = _mm256_castsi256_ps(_mm256_srai_epi32(_mm256_castps_si256(x), 31));
  const __m256 larger = _mm256_blendv_ps(ax, ay, swapped);
  const __m256 smaller = _mm256_blendv_ps(ay, ax, swapped);
  const __m256 quotient = _mm256_div_ps(smaller, larger);
  const __m256 unit_or_zero = _mm256_blendv_ps(_mm256_set1_ps(1.0f), zero, _mm256_cmp_ps(larger, zero, _CMP_EQ_OQ));
  const __m256 t = _mm256_blendv_ps(quotient, unit_or_zero, _mm256_cmp_ps(ax, ay, _CMP_EQ_OQ));
  const __m256 r = atan_unit_interval(t);
  const __m256 offset_hi =
      _mm256_blendv_ps(_mm256_and_ps(x_negative, _mm256_set1_ps(3.1415927f)), _mm256_set1_ps(1.5707964f), swapped);
  const __m256 offset_lo =
      _mm256_blendv_ps(_mm256_and_ps(x_negative, _mm256_set1_ps(-8.742278e-8f)), _mm256_set1_ps(-4.371139e-8f), swapped);
  const __m256 signed_r = _mm256_xor_ps(r, _mm256_and_ps(_mm256_xor_ps(swapped, x_negative), sign));
  const __m256 magnitude = _mm256_add_ps(_mm256_add_ps(offset_lo, signed_r), offset_hi);
  return _mm256_or_ps(_mm256_andnot_ps(sign, magnitude), _mm256_and_ps(sign, y));
}

template <int Direction>
[[gnu::target("avx2,fma")]] double half_angles(BoundaryEdgeLanes const& lanes, GridPoint const& g) {
  const __m256d q[3] = {_mm256_set1_pd(double(g.x)), _mm256_set1_pd(double(g.y)), _mm256_set1_pd(double(g.z))};
  double sum = 0.0;
  for (std::size_t i = 0; i < lanes.count; i += 8) {
    __m256d numerator[2], denominator[2];
    fan_operands<Direction>(lanes, i, q, numerator[0], denominator[0]);
    fan_operands<Direction>(lanes, i + 4, q, numerator[1], denominator[1]);
    const __m256 angle = atan2_lanes(to_floats(numerator[0], numerator[1]), to_floats(denominator[0], denominator[1]));
    // Each edge's share as the scalar form computes it: its weight times the float angle, in double.
    alignas(32) double share[8];
    _mm256_store_pd(share, _mm256_mul_pd(_mm256_loadu_pd(&lanes.weight[i]), _mm256_cvtps_pd(_mm256_castps256_ps128(angle))));
    _mm256_store_pd(share + 4, _mm256_mul_pd(_mm256_loadu_pd(&lanes.weight[i + 4]), _mm256_cvtps_pd(_mm256_extractf128_ps(angle, 1))));
    const __m256d zero = _mm256_setzero_pd();
    const unsigned grazing = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(numerator[0], zero, _CMP_EQ_OQ))) |
                             static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(numerator[1], zero, _CMP_EQ_OQ))) << 4;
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
