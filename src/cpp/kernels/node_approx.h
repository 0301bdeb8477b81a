#pragma once
// Far-field part of the traversal: the test that lets a node's expansion stand in for its primitives, and the
// value of a stored second-order expansion at a query, evaluated on the packed binary16 (orders 0, 1) and
// bfloat16 (order 2) values. Paired 16-bit operations compute two independent terms at once; each lane
// rounds exactly like the scalar operation, so pairing never changes a bit.
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include "aabb.h"
#include "mat3x3.h"
#include "tensor3.h"
#include "vec3.h"

// Bfloat16 fused multiply-add, rounded once. GPUs before sm_80 have no bfloat16 fma: there the float fma is
// rounded to odd (toward zero, lowest bit set when inexact), which makes the following rounding to the
// 8-bit significand correct (Boldo and Melquiond 2008).
__device__ inline __nv_bfloat16 bf16_fma(__nv_bfloat16 a, __nv_bfloat16 b, __nv_bfloat16 c) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ < 800
  const float fa = __bfloat162float(a), fb = __bfloat162float(b), fc = __bfloat162float(c);
  const float toward_zero = __fmaf_rz(fa, fb, fc);
  const bool inexact = __fmaf_ru(fa, fb, fc) != __fmaf_rd(fa, fb, fc);
  const float odd = inexact ? __uint_as_float(__float_as_uint(toward_zero) | 1u) : toward_zero;
  return __float2bfloat16_rn(odd);
#else
  return __hfma(a, b, c);
#endif
}

__device__ inline __nv_bfloat162 bf16_fma2(__nv_bfloat162 a, __nv_bfloat162 b, __nv_bfloat162 c) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ < 800
  return __halves2bfloat162(bf16_fma(__low2bfloat16(a), __low2bfloat16(b), __low2bfloat16(c)),
                            bf16_fma(__high2bfloat16(a), __high2bfloat16(b), __high2bfloat16(c)));
#else
  return __hfma2(a, b, c);
#endif
}

/// Squared distance from an expansion's centre within which it is never evaluated: 2^-40, so that 1/R⁴
/// stays below 2^80 and no far-field term can overflow (surfaces are stored at about unit size).
inline constexpr float kMinFarFieldDistanceSq = 9.094947e-13f;

namespace korvex {

/// Whether q lies strictly farther than beta·radius from the centre, farther than radius + reach (so that
/// every primitive below lies beyond `reach`: 2·epsilon for points, where the smoothing ends) and farther
/// than the evaluation's minimum distance. False when any side is NaN, so a NaN query or an infinite radius
/// is never approximated. For one node (V = Vec3) or for lanes of nodes.
template <class V, class F>
__host__ __device__ inline auto is_far_from(V const& q, V const& center, F radius, float beta_sq, float reach) {
  const F d2 = (q - center).length2();
  const F near = radius + reach;
  return d2 > beta_sq * (radius * radius) && d2 > near * near && d2 > kMinFarFieldDistanceSq;
}

}  // namespace korvex

/// korvex::is_far_from for a tree box.
__host__ __device__ inline bool should_node_be_approximated(Vec3 const& q, AABB const& box, float beta_sq,
                                                            float reach) {
  return korvex::is_far_from(q, box.center_of_mass, __half2float(box.radius), beta_sq, reach);
}

/// Order 0, Z·u in binary16: fma(Zz, uz, Zx·ux) + Zy·uy.
__device__ inline __half computeZeroOrderContribution(Vec3_f16 const& Z, Vec3_f16 const& u) {
  const __half2 xy = __hmul2(__halves2half2(Z.x, Z.y), __halves2half2(u.x, u.y));
  return __hadd(__hfma(Z.z, u.z, __low2half(xy)), __high2half(xy));
}

/// Order 1, tr F - 3 uᵀF u in binary16: the off-diagonal pairs are summed first, then the quadratic form
/// runs as two fused chains, A over (xx, zz, xz) and B over (yy, xy, yz), computed as one paired chain.
__device__ inline __half computeFirstOrderContribution(Mat3x3_f16 const& F, Vec3_f16 const& u) {
  const __half* f = F.m;
  // (F00 + F11, F12 + F21) and (F01 + F10, F02 + F20)
  const __half2 diag_and_s12 = __hadd2(__halves2half2(f[0], f[5]), __halves2half2(f[4], f[7]));
  const __half2 s01_s02 = __hadd2(__halves2half2(f[1], f[2]), __halves2half2(f[3], f[6]));
  const __half trace = __hadd(__low2half(diag_and_s12), f[8]);
  const __half s12 = __high2half(diag_and_s12);
  const __half2 xx_yy = __hmul2(__halves2half2(u.x, u.y), __halves2half2(u.x, u.y));
  const __half2 zz_xy = __hmul2(__halves2half2(u.z, u.x), __halves2half2(u.z, u.y));
  const __half2 xz_yz = __hmul2(__halves2half2(u.x, u.y), __halves2half2(u.z, u.z));
  __half2 ab = __hmul2(__halves2half2(f[0], f[4]), xx_yy);
  ab = __hfma2(__halves2half2(f[8], __low2half(s01_s02)), zz_xy, ab);
  ab = __hfma2(__halves2half2(__high2half(s01_s02), s12), xz_yz, ab);
  const __half three = __float2half_rn(3.0f);
  return __hsub(trace, __hmul(__hadd(__low2half(ab), __high2half(ab)), three));
}

/// Order 2, 15 S(u, u, u) - 6 b·u - 3 e·u in bfloat16, with b_a = Σ_k S(a, k, k) and e_k = Σ_a S(a, a, k).
/// S(u, u, u) runs as two fused chains over the even and the odd storage positions, paired.
__device__ inline __nv_bfloat16 computeSecondOrderContribution(Tensor3_bf16_compressed const& S, Vec3_f16 const& u) {
  const __nv_bfloat16* s = S.m;  // element (pair p, component k) at 3p + k; pairs xx, xy, xz, yy, yz, zz
  const auto pair = [](__nv_bfloat16 a, __nv_bfloat16 b) { return __halves2bfloat162(a, b); };
  const auto both = [](__nv_bfloat16 a) { return __halves2bfloat162(a, a); };
  const Vec3_bf16 v = Vec3_bf16::from_f16(u);

  // (b_x, e_x), (b_y, e_y), (b_z, e_z)
  const __nv_bfloat162 be_x = __hadd2(__hadd2(pair(s[0], s[0]), pair(s[4], s[9])), pair(s[8], s[15]));
  const __nv_bfloat162 be_y = __hadd2(__hadd2(pair(s[3], s[1]), pair(s[10], s[10])), pair(s[14], s[16]));
  const __nv_bfloat162 be_z = __hadd2(__hadd2(pair(s[6], s[2]), pair(s[13], s[11])), pair(s[17], s[17]));
  // (b·v, e·v)
  const __nv_bfloat162 bu_eu =
      __hadd2(__hadd2(__hmul2(be_x, both(v.x)), __hmul2(be_y, both(v.y))), __hmul2(be_z, both(v.z)));

  const __nv_bfloat162 xx_yy = __hmul2(pair(v.x, v.y), pair(v.x, v.y));
  const __nv_bfloat162 zz_xy = __hmul2(pair(v.z, v.x), pair(v.z, v.y));
  const __nv_bfloat162 xz_yz = __hmul2(pair(v.x, v.y), pair(v.z, v.z));
  const __nv_bfloat16 xx = __low2bfloat16(xx_yy), yy = __high2bfloat16(xx_yy);
  const __nv_bfloat16 zz = __low2bfloat16(zz_xy), xy = __high2bfloat16(zz_xy);
  const __nv_bfloat16 xz = __low2bfloat16(xz_yz), yz = __high2bfloat16(xz_yz);

  // Monomial weight of each storage position, in pairs (2i, 2i + 1); off-diagonal offset pairs count twice,
  // an exact doubling (the factor 1 is exact too).
  const __nv_bfloat16 one = __float2bfloat16_rn(1.0f);
  const __nv_bfloat16 two = __float2bfloat16_rn(2.0f);
  const __nv_bfloat162 weights[9] = {
      __hmul2(pair(xx, xx), pair(v.x, v.y)),
      __hmul2(__hmul2(pair(xx, xy), pair(v.z, v.x)), pair(one, two)),
      __hmul2(__hmul2(pair(xy, xz), pair(v.y, v.y)), both(two)),
      __hmul2(__hmul2(pair(xz, yz), pair(v.x, v.x)), both(two)),
      __hmul2(__hmul2(pair(xz, yy), pair(v.z, v.x)), pair(two, one)),
      __hmul2(pair(yy, yy), pair(v.y, v.z)),
      __hmul2(__hmul2(pair(yz, yz), pair(v.x, v.y)), both(two)),
      __hmul2(__hmul2(pair(yz, zz), pair(v.z, v.x)), pair(two, one)),
      __hmul2(pair(zz, zz), pair(v.y, v.z)),
  };
  // (E, O): E over positions 0, 2, ..., 16, O over 1, 3, ..., 17.
  __nv_bfloat162 even_odd = __hmul2(pair(s[0], s[1]), weights[0]);
  for (int i = 1; i < 9; ++i) even_odd = bf16_fma2(pair(s[2 * i], s[2 * i + 1]), weights[i], even_odd);
  const __nv_bfloat16 cubic = __hadd(__low2bfloat16(even_odd), __high2bfloat16(even_odd));

  const __nv_bfloat16 linear = bf16_fma(__low2bfloat16(bu_eu), __float2bfloat16_rn(6.0f),
                                        __hmul(__high2bfloat16(bu_eu), __float2bfloat16_rn(3.0f)));
  return __hsub(__hmul(cubic, __float2bfloat16_rn(15.0f)), linear);
}

/// Far-field value at q of the expansion about c with orders Z, F, S: with r = c - q, R = |r|, u = r/R,
/// (1/4π)·[Z·u/R² + (tr F - 3uᵀFu)/R³ + (15 S(u,u,u) - 6 b·u - 3 e·u)/R⁴].
__device__ inline float compute_node_approximation(Vec3 const& q, Vec3 const& c, Vec3_f16 const& Z, Mat3x3_f16 const& F,
                                                   Tensor3_bf16_compressed const& S) {
  const Vec3 r = c - q;
  const float g = r.inv_length();
  const Vec3_f16 u = Vec3_f16::from_float(r * g);
  const float g2 = g * g;
  const float g3 = g * g2;
  const float g4 = g * g3;
  const float t0 = g2 * 0.07957747f;  // 1/(4π)
  const float t1 = g3 * 0.07957747f;
  const float t2 = g4 * 0.07957747f;
  const float w0 = __half2float(computeZeroOrderContribution(Z, u));
  const float w1 = __half2float(computeFirstOrderContribution(F, u));
  const float w2 = __bfloat162float(computeSecondOrderContribution(S, u));
  return fmaf(t2, w2, fmaf(t1, w1, t0 * w0));
}
