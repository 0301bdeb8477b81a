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

/// Whether every value survives packing finitely: orders 0 and 1 below 65520 in magnitude (binary16), order 2
/// below the bfloat16 overflow. An expansion that does not is never evaluated: its node gets an infinite radius.
__host__ __device__ inline bool fits_storage(TailorCoefficients const& c) {
  constexpr float kHalfOverflow = 65520.0f, kBfloat16Overflow = 3.3895e38f;
  bool fits = fabsf(c.zero_order.x) < kHalfOverflow && fabsf(c.zero_order.y) < kHalfOverflow &&
              fabsf(c.zero_order.z) < kHalfOverflow;
  for (float v : c.first_order.m) fits = fits && fabsf(v) < kHalfOverflow;
  for (float v : c.second_order.m) fits = fits && fabsf(v) < kBfloat16Overflow;
  return fits;
}

/// The binary16 radius under which a node's stored expansion may stand in for it: +infinity (never
/// approximated) when the expansion does not fit its storage.
__host__ __device__ inline __half approximation_radius(float radius, TailorCoefficients const& c) {
  return fits_storage(c) ? __float2half_rn(radius) : __ushort_as_half(0x7C00);
}

static_assert(sizeof(TailorCoefficients) == 120 && alignof(TailorCoefficients) == 4);
static_assert(offsetof(TailorCoefficients, first_order) == 12 && offsetof(TailorCoefficients, second_order) == 48);
static_assert(sizeof(TailorCoefficientsF16) == 64 && alignof(TailorCoefficientsF16) == 64);
static_assert(offsetof(TailorCoefficientsF16, zero_order) == 0 && offsetof(TailorCoefficientsF16, first_order) == 6 &&
              offsetof(TailorCoefficientsF16, second_order) == 24);
static_assert(std::is_trivially_copyable_v<TailorCoefficients> && std::is_trivially_copyable_v<TailorCoefficientsF16>);
