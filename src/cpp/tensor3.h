#pragma once
// The second moment of the Taylor expansion, T[a][b][k], symmetric in the offset indices a, b: only the six
// distinct offset pairs (xx, xy, xz, yy, yz, zz) are kept, element (pair p, normal component k) at 3p + k.
#include <cuda_bf16.h>
#include <cuda_runtime.h>

#include <cstddef>
#include <type_traits>

struct Tensor3_bf16_compressed;

/// The offset pairs in storage order: pair p is (offset_pair_first(p), offset_pair_second(p)), that is
/// (0, 0), (0, 1), (0, 2), (1, 1), (1, 2), (2, 2) for p = 0 to 5.
__host__ __device__ constexpr unsigned offset_pair_first(unsigned p) { return p < 3 ? 0 : (p < 5 ? 1 : 2); }
__host__ __device__ constexpr unsigned offset_pair_second(unsigned p) { return p < 3 ? p : (p < 5 ? p - 2 : 2); }
/// The inverse: the storage position of the offset pair {a, b}, in either order (a, b below 3).
__host__ __device__ constexpr unsigned offset_pair_index(unsigned a, unsigned b) {
  const unsigned first = a < b ? a : b;
  const unsigned second = a < b ? b : a;
  unsigned p = 0;
  while (p < 5 && (offset_pair_first(p) != first || offset_pair_second(p) != second)) ++p;
  return p;
}

/// Working form: eighteen floats.
struct Tensor3_compressed {
  float m[18];

  /// Exact widening of the stored bfloat16 form (a bfloat16 is the upper half of a float).
  __host__ __device__ static Tensor3_compressed from_f16(Tensor3_bf16_compressed const& a);
};

/// Storage form: eighteen bfloat16 values (the range of a float, 8 significant bits).
struct Tensor3_bf16_compressed {
  __nv_bfloat16 m[18];

  /// Rounds each element to the nearest bfloat16, positions unchanged.
  __host__ __device__ Tensor3_bf16_compressed& operator=(Tensor3_compressed const& a) {
    for (int k = 0; k < 18; ++k) m[k] = __float2bfloat16_rn(a.m[k]);
    return *this;
  }
};

__host__ __device__ inline Tensor3_compressed Tensor3_compressed::from_f16(Tensor3_bf16_compressed const& a) {
  Tensor3_compressed wide;
  for (int k = 0; k < 18; ++k) wide.m[k] = __bfloat162float(a.m[k]);
  return wide;
}

static_assert(sizeof(Tensor3_compressed) == 72 && alignof(Tensor3_compressed) == 4);
static_assert(sizeof(Tensor3_bf16_compressed) == 36 && alignof(Tensor3_bf16_compressed) == 2);
static_assert(std::is_trivially_copyable_v<Tensor3_compressed> &&
              std::is_trivially_copyable_v<Tensor3_bf16_compressed>);
