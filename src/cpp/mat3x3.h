#pragma once
// Small float matrices of the Taylor expansion: the row-major 3x3 matrix of first moments, its binary16
// storage form, and the symmetric matrix of a triangle's second moments.
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstddef>
#include <type_traits>

struct Mat3x3_f16;

/// Row-major 3x3 float matrix; element (i, j) at m[3i + j]. In a first moment, i is the offset component
/// and j the normal component.
struct Mat3x3 {
  float m[9];

  /// Element-wise sum, in place.
  __host__ __device__ Mat3x3& operator+=(Mat3x3 const& b) {
    for (int k = 0; k < 9; ++k) m[k] += b.m[k];
    return *this;
  }
  __host__ __device__ Mat3x3 operator+(Mat3x3 const& b) const {
    Mat3x3 sum = *this;
    sum += b;
    return sum;
  }
  /// Exact widening of a stored binary16 matrix.
  __host__ __device__ static Mat3x3 from_f16(Mat3x3_f16 const& a);
};

/// Storage form of a first moment: nine binary16 values, row-major like Mat3x3.
struct Mat3x3_f16 {
  __half m[9];

  /// Rounds each element to the nearest binary16, positions unchanged.
  __host__ __device__ Mat3x3_f16& operator=(Mat3x3 const& a) {
    for (int k = 0; k < 9; ++k) m[k] = __float2half_rn(a.m[k]);
    return *this;
  }
};

__host__ __device__ inline Mat3x3 Mat3x3::from_f16(Mat3x3_f16 const& a) {
  Mat3x3 wide;
  for (int k = 0; k < 9; ++k) wide.m[k] = __half2float(a.m[k]);
  return wide;
}

/// Symmetric 3x3 matrix as its six distinct elements, in the offset-pair order xx, xy, xz, yy, yz, zz.
struct SymMat3x3 {
  float xx, xy, xz, yy, yz, zz;

  __host__ __device__ SymMat3x3 operator+(SymMat3x3 const& b) const {
    return {xx + b.xx, xy + b.xy, xz + b.xz, yy + b.yy, yz + b.yz, zz + b.zz};
  }
  __host__ __device__ SymMat3x3 operator*(float s) const { return {xx * s, xy * s, xz * s, yy * s, yz * s, zz * s}; }
};

static_assert(sizeof(Mat3x3) == 36 && alignof(Mat3x3) == 4);
static_assert(sizeof(Mat3x3_f16) == 18 && alignof(Mat3x3_f16) == 2);
static_assert(sizeof(SymMat3x3) == 24 && offsetof(SymMat3x3, zz) == 20);
static_assert(std::is_trivially_copyable_v<Mat3x3> && std::is_trivially_copyable_v<Mat3x3_f16>);
