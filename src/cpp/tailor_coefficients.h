#pragma once
// Second-order Taylor (multipole) expansion of a node's oriented area about its centre of mass, in the float
// working form and the 64-byte packed storage form (orders 0 and 1 in binary16, order 2 in bfloat16).
// The names say Tailor, not Taylor.
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cmath>
#include <cstddef>
#include <type_traits>

#include "mat3x3.h"
#include "tensor3.h"
#include "vec3.h"

struct TailorCoefficientsF16;

/// Working form, 30 floats: Σν, F[i][j] = Σ(x - c)_i ν_j, T[a][b][k] = ½ Σ(x - c)_a (x - c)_b ν_k.
struct TailorCoefficients {
  Vec3 zero_order;
  Mat3x3 first_order;
  Tensor3_compressed second_order;

  /// Exact widening of a stored record (its padding is not read).
  __host__ __device__ static TailorCoefficients from_f16(TailorCoefficientsF16 const& a);
};

/// Storage form: one 64-byte block per record. Producers write the three fields one by one (through their
/// rounding assignments) and never the 4 bytes of padding at byte 60; consumers never read the padding.
struct alignas(64) TailorCoefficientsF16 {
  Vec3_f16 zero_order;
  Mat3x3_f16 first_order;
  Tensor3_bf16_compressed second_order;
};

__host__ __device__ inline TailorCoefficients TailorCoefficients::from_f16(TailorCoefficientsF16 const& a) {
  return {Vec3::from_f16(a.zero_order), Mat3x3::from_f16(a.first_order), Tensor3_compressed::from_f16(a.second_order)};
}

/// Largest magnitude of each order: order 0, order 1 and order 2 (NaN when the order holds a NaN).
struct OrderMagnitudes {
  float zero, first, second;

  __host__ __device__ static OrderMagnitudes of(TailorCoefficients const& c) {
    OrderMagnitudes m{0.0f, 0.0f, 0.0f};
    const float zero_order[3] = {c.zero_order.x, c.zero_order.y, c.zero_order.z};
    for (float v : zero_order) m.zero = larger(m.zero, fabsf(v));
    for (float v : c.first_order.m) m.first = larger(m.first, fabsf(v));
    for (float v : c.second_order.m) m.second = larger(m.second, fabsf(v));
    return m;
  }

 private:
  __host__ __device__ static float larger(float largest, float v) { return v > largest || v != v ? v : largest; }
};

/// Whether a stored expansion (widened) about a centre with every primitive within `radius` evaluates
/// faithfully in the far field:
/// - no overflow: the binary16 sums of order 0 stay below 3·|Z| and those of order 1 below 12·|F| for a unit
///   direction, so |Z| <= 2^14 and |F| <= 2^12 keep them finite; |S| <= 2^24 keeps the bfloat16 sums and,
///   beyond the minimum far-field distance (1/R⁴ < 2^80), the float terms finite;
/// - no precision lost to binary16 underflow: measured by the node's own size a = max(|Z|, |F|/radius) (an
///   area), order 0 keeps at least 4 significant bits (2^-5 relative, below the truncation error of the
///   expansion at beta 2) unless a < 2^-20 and order 1 unless a·radius < 2^-20 (binary16 values below 2^-14
///   are subnormal, spaced 2^-24). An order that is exactly zero is exact.
/// NaN values and a NaN radius fail.
__host__ __device__ inline bool evaluates_faithfully(TailorCoefficients const& stored, float radius) {
  constexpr float kZeroOrderLimit = 16384.0f, kFirstOrderLimit = 4096.0f, kSecondOrderLimit = 16777216.0f;
  constexpr float kSmallest = 9.5367432e-07f;  // 2^-20
  const OrderMagnitudes m = OrderMagnitudes::of(stored);
  if (!(m.zero <= kZeroOrderLimit && m.first <= kFirstOrderLimit && m.second <= kSecondOrderLimit)) return false;
  if (!(radius >= 0.0f)) return false;
  const float size = radius > 0.0f ? fmaxf(m.zero, m.first / radius) : m.zero;
  const bool zero_order_resolved = m.zero == 0.0f || size >= kSmallest;
  const bool first_order_resolved = m.first == 0.0f || size * radius >= kSmallest;
  return zero_order_resolved && first_order_resolved;
}

/// The packed form of a working expansion, each order rounded to nearest (binary16, binary16, bfloat16).
__host__ __device__ inline TailorCoefficientsF16 pack(TailorCoefficients const& c) {
  TailorCoefficientsF16 packed;
  packed.zero_order = c.zero_order;
  packed.first_order = c.first_order;
  packed.second_order = c.second_order;
  return packed;
}

/// The binary16 radius under which a node's stored expansion may stand in for it: +infinity (never
/// approximated) when the expansion as stored (an overflow there widens to infinity) would not evaluate
/// faithfully.
__host__ __device__ inline __half approximation_radius(float radius, TailorCoefficients const& c) {
  const bool usable = evaluates_faithfully(TailorCoefficients::from_f16(pack(c)), radius);
  return usable ? __float2half_rn(radius) : __ushort_as_half(0x7C00);
}

static_assert(sizeof(TailorCoefficients) == 120 && alignof(TailorCoefficients) == 4);
static_assert(offsetof(TailorCoefficients, first_order) == 12 && offsetof(TailorCoefficients, second_order) == 48);
static_assert(sizeof(TailorCoefficientsF16) == 64 && alignof(TailorCoefficientsF16) == 64);
static_assert(offsetof(TailorCoefficientsF16, zero_order) == 0 && offsetof(TailorCoefficientsF16, first_order) == 6 &&
              offsetof(TailorCoefficientsF16, second_order) == 24);
static_assert(std::is_trivially_copyable_v<TailorCoefficients> && std::is_trivially_copyable_v<TailorCoefficientsF16>);
