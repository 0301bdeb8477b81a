#pragma once
// The float 3-vector every stage computes with, and its binary16 and bfloat16 storage forms.
// Evaluation orders and fused operations are fixed: bitwise results of the exact evaluation depend on them.
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cmath>
#include <cstddef>
#include <type_traits>

#include "mat3x3.h"

struct AABB;
struct Vec3_f16;

namespace korvex {

/// fma(a.z, b.z, fma(a.x, b.x, a.y * b.y)): Vec3::dot, written once for Vec3 and for vectors of lanes.
template <class V>
__host__ __device__ inline auto vec3_dot(V const& a, V const& b) {
  return fmaf(a.z, b.z, fmaf(a.x, b.x, a.y * b.y));
}

/// Vec3::cross: each product rounded, then the difference; nothing fused.
template <class V>
__host__ __device__ inline V vec3_cross(V const& a, V const& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

}  // namespace korvex

/// Single-precision 3-vector; an array of n of them is an array of 3n floats.
struct Vec3 {
  float x, y, z;

  __host__ __device__ Vec3 operator+(Vec3 const& b) const { return {x + b.x, y + b.y, z + b.z}; }
  __host__ __device__ Vec3 operator-(Vec3 const& b) const { return {x - b.x, y - b.y, z - b.z}; }
  __host__ __device__ Vec3& operator+=(Vec3 const& b) {
    x += b.x;
    y += b.y;
    z += b.z;
    return *this;
  }
  __host__ __device__ Vec3 operator*(float s) const { return {x * s, y * s, z * s}; }
  /// Multiplies by the approximate reciprocal of s: dividing by 3 multiplies by 0.33333334f.
  __host__ __device__ Vec3 operator/(float s) const {
    const float r = 1.0f / s;
    return {x * r, y * r, z * r};
  }
  /// fma(z, b.z, fma(x, b.x, y * b.y)).
  __host__ __device__ float dot(Vec3 const& b) const { return korvex::vec3_dot(*this, b); }
  __host__ __device__ float length2() const { return dot(*this); }
  /// Approximate square root of length2().
  __host__ __device__ float length() const { return sqrtf(length2()); }
  /// Approximate reciprocal square root of length2() (the device's fast form; written so that host-only
  /// compilers, which have no rsqrtf, accept it too).
  __host__ __device__ float inv_length() const { return 1.0f / sqrtf(length2()); }
  /// Each product rounded, then the difference; nothing fused.
  __host__ __device__ static Vec3 cross(Vec3 const& a, Vec3 const& b) { return korvex::vec3_cross(a, b); }
  /// The matrix with element (i, j) = component i of this times component j of b.
  __host__ __device__ Mat3x3 outer_product(Vec3 const& b) const {
    return {{x * b.x, x * b.y, x * b.z, y * b.x, y * b.y, y * b.z, z * b.x, z * b.y, z * b.z}};
  }
  /// v vᵀ as its six distinct elements (xx, xy, xz, yy, yz, zz).
  __host__ __device__ SymMat3x3 symmetric_outer_product() const { return {x * x, x * y, x * z, y * y, y * z, z * z}; }
  /// A point used as a primitive is its own centroid.
  __host__ __device__ Vec3 centroid() const { return *this; }
  /// The box of the point: both corners the point rounded to binary16, radius 0 (defined in aabb.h).
  __host__ __device__ AABB get_aabb() const;
  /// Exact widening of a binary16 vector.
  __host__ __device__ static Vec3 from_f16(Vec3_f16 const& v);
};

/// Binary16 vector: box corners and the order-0 Taylor term are stored in it.
struct Vec3_f16 {
  __half x, y, z;

  /// Each component rounded to the nearest binary16 (overflow to ±infinity).
  __host__ __device__ static Vec3_f16 from_float(Vec3 const& v) {
    return {__float2half_rn(v.x), __float2half_rn(v.y), __float2half_rn(v.z)};
  }
  __host__ __device__ Vec3_f16& operator=(Vec3 const& v) { return *this = from_float(v); }
  /// Component-wise difference in binary16 arithmetic.
  __host__ __device__ Vec3_f16 operator-(Vec3_f16 const& b) const {
    return {__hsub(x, b.x), __hsub(y, b.y), __hsub(z, b.z)};
  }
  /// ((x·x + y·y) + z·z), every product and sum rounded to binary16.
  __host__ __device__ __half length2() const { return __hadd(__hadd(__hmul(x, x), __hmul(y, y)), __hmul(z, z)); }
  /// Component-wise binary16 minimum and maximum (a NaN loses to a number).
  __host__ __device__ static Vec3_f16 minimum(Vec3_f16 const& a, Vec3_f16 const& b) {
    return {__hmin(a.x, b.x), __hmin(a.y, b.y), __hmin(a.z, b.z)};
  }
  __host__ __device__ static Vec3_f16 maximum(Vec3_f16 const& a, Vec3_f16 const& b) {
    return {__hmax(a.x, b.x), __hmax(a.y, b.y), __hmax(a.z, b.z)};
  }
};

__host__ __device__ inline Vec3 Vec3::from_f16(Vec3_f16 const& v) {
  return {__half2float(v.x), __half2float(v.y), __half2float(v.z)};
}

/// Bfloat16 vector: the direction of a query as the order-2 expansion term reads it.
struct Vec3_bf16 {
  __nv_bfloat16 x, y, z;

  /// Each binary16 component rounded to the nearest bfloat16 (the widening to float is exact).
  __host__ __device__ static Vec3_bf16 from_f16(Vec3_f16 const& v) {
    return {__float2bfloat16_rn(__half2float(v.x)), __float2bfloat16_rn(__half2float(v.y)),
            __float2bfloat16_rn(__half2float(v.z))};
  }
};

static_assert(sizeof(Vec3) == 12 && alignof(Vec3) == 4);
static_assert(offsetof(Vec3, x) == 0 && offsetof(Vec3, y) == 4 && offsetof(Vec3, z) == 8);
static_assert(sizeof(Vec3_f16) == 6 && alignof(Vec3_f16) == 2);
static_assert(offsetof(Vec3_f16, y) == 2 && offsetof(Vec3_f16, z) == 4);
static_assert(sizeof(Vec3_bf16) == 6 && alignof(Vec3_bf16) == 2);
static_assert(std::is_trivially_copyable_v<Vec3> && std::is_trivially_copyable_v<Vec3_f16> &&
              std::is_trivially_copyable_v<Vec3_bf16>);
