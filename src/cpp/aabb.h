#pragma once
// The 28-byte box record kept for every binary-tree node and leaf cluster: binary16 corners (rounded to
// nearest, not outward), the float expansion centre and a binary16 radius.
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cmath>
#include <cstddef>
#include <type_traits>

#include "vec3.h"

struct AABB {
  /// Minimum and maximum corner, each component rounded to the nearest binary16.
  Vec3_f16 bounds_min;
  Vec3_f16 bounds_max;
  /// The point about which the node's Taylor expansion is taken.
  Vec3 center_of_mass;
  /// Distance from center_of_mass within which every primitive lies; set only for primitives and leaf
  /// clusters (the merges leave it unset).
  __half radius;
  // Two bytes of padding follow, never written or read.

  /// Corners (+inf) / (-inf), so that merging it with any box gives that box's corners; centre 0, radius 0.
  __host__ __device__ static AABB empty() {
    const __half inf = __float2half_rn(1e38f);
    const __half minus_inf = __float2half_rn(-1e38f);
    return {{inf, inf, inf}, {minus_inf, minus_inf, minus_inf}, {0.0f, 0.0f, 0.0f}, __float2half_rn(0.0f)};
  }

  /// Union of the corners; centre = fma(a.centre, fa, b.centre * fb) with fa = na/(na + nb), fb likewise.
  __host__ __device__ static AABB merge(AABB const& a, AABB const& b, unsigned na, unsigned nb) {
    const float total = static_cast<float>(na) + static_cast<float>(nb);
    const float fa = static_cast<float>(na) / total;
    const float fb = static_cast<float>(nb) / total;
    const Vec3& ca = a.center_of_mass;
    const Vec3& cb = b.center_of_mass;
    return with_center(a, b, {fmaf(ca.x, fa, cb.x * fb), fmaf(ca.y, fa, cb.y * fb), fmaf(ca.z, fa, cb.z * fb)});
  }

  /// Union of the corners; centre blended by the weights, the midpoint when wa + wb is not positive (or NaN).
  __host__ __device__ static AABB merge_weighted(AABB const& a, AABB const& b, float wa, float wb) {
    const float t = wa + wb;
    float fa = 0.5f;
    float fb = 0.5f;
    if (t > 0.0f) {
      fa = wa / t;
      fb = wb / t;
    }
    const Vec3& ca = a.center_of_mass;
    const Vec3& cb = b.center_of_mass;
    return with_center(a, b, {fmaf(fa, ca.x, fb * cb.x), fmaf(fa, ca.y, fb * cb.y), fmaf(fa, ca.z, fb * cb.z)});
  }

  /// bounds_max - bounds_min in binary16 arithmetic.
  __host__ __device__ Vec3_f16 diagonal() const { return bounds_max - bounds_min; }

  /// (|diagonal|² · 0.25) in binary16 arithmetic, widened: the square of half the diagonal. +inf for a
  /// diagonal longer than about 255.9 and for the empty box.
  __host__ __device__ float radius_sq() const {
    return __half2float(__hmul(diagonal().length2(), __float2half_rn(0.25f)));
  }

 private:
  // The corner union of a and b around a given centre; radius 0, meaning "not set".
  __host__ __device__ static AABB with_center(AABB const& a, AABB const& b, Vec3 const& center) {
    AABB merged{};
    merged.bounds_min = Vec3_f16::minimum(a.bounds_min, b.bounds_min);
    merged.bounds_max = Vec3_f16::maximum(a.bounds_max, b.bounds_max);
    merged.center_of_mass = center;
    return merged;
  }
};

__host__ __device__ inline AABB Vec3::get_aabb() const {
  const Vec3_f16 corner = Vec3_f16::from_float(*this);
  return {corner, corner, *this, __float2half_rn(0.0f)};
}

static_assert(sizeof(AABB) == 28 && alignof(AABB) == 4);
static_assert(offsetof(AABB, bounds_min) == 0 && offsetof(AABB, bounds_max) == 6);
static_assert(offsetof(AABB, center_of_mass) == 12 && offsetof(AABB, radius) == 24);
static_assert(std::is_trivially_copyable_v<AABB>);
