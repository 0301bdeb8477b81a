#pragma once
// CUDA's device math for g++: the float and integer intrinsics kernels use,
// CUDA's global min/max overloads, and the <cmath> functions under the
// unqualified names device code calls them by.
//
// Kernels run with float subnormals flushed (FTZ/DAZ), so the plain float
// operations below behave like their -ftz=true counterparts on a GPU. The
// approximate operations (rsqrtf, __fdividef, __expf, ...) are computed
// correctly rounded or with the C library's accuracy, which lies within the
// error CUDA allows them.
#include <bit>
#include <cmath>
#include <limits>
// libstdc++'s <math.h> also brings std's overloads (sqrt(float), isnan,
// signbit, ...) into the global namespace, where CUDA has them.
#include <math.h>

// Reinterpretation of bits.
inline unsigned int __float_as_uint(float x) { return std::bit_cast<unsigned int>(x); }
inline float __uint_as_float(unsigned int x) { return std::bit_cast<float>(x); }
inline int __float_as_int(float x) { return std::bit_cast<int>(x); }
inline float __int_as_float(int x) { return std::bit_cast<float>(x); }
inline long long __double_as_longlong(double x) { return std::bit_cast<long long>(x); }
inline double __longlong_as_double(long long x) { return std::bit_cast<double>(x); }
inline int __double2hiint(double x) { return int(std::bit_cast<unsigned long long>(x) >> 32); }
inline int __double2loint(double x) { return int(std::bit_cast<unsigned long long>(x) & 0xFFFFFFFFu); }
inline double __hiloint2double(int high, int low) {
  return std::bit_cast<double>((static_cast<unsigned long long>(unsigned(high)) << 32) | unsigned(low));
}

// Float operations rounded to nearest even, never contracted.
inline float __fadd_rn(float x, float y) { return x + y; }
inline float __fsub_rn(float x, float y) { return x - y; }
inline float __fmul_rn(float x, float y) { return x * y; }
inline float __fdiv_rn(float x, float y) { return x / y; }
inline float __fmaf_rn(float x, float y, float z) { return std::fma(x, y, z); }
inline float __fsqrt_rn(float x) { return std::sqrt(x); }
inline float __frcp_rn(float x) { return 1.0f / x; }
/// In double the quotient carries 53 bits, enough to round correctly to float.
inline float __frsqrt_rn(float x) { return float(1.0 / std::sqrt(double(x))); }
inline float __saturatef(float x) { return x >= 1.0f ? 1.0f : (x > 0.0f ? x : 0.0f); }

// Approximate operations, here at least as accurate as on the GPU.
inline float rsqrtf(float x) { return __frsqrt_rn(x); }
/// Like the GPU's reciprocal-based division: 0 (NaN for infinite x) once |y| exceeds 2^126.
inline float __fdividef(float x, float y) { return std::fabs(y) > 0x1p126f ? x * std::copysign(0.0f, y) : x / y; }
inline float __expf(float x) { return std::exp(x); }
inline float __exp10f(float x) { return std::pow(10.0f, x); }
inline float __logf(float x) { return std::log(x); }
inline float __log2f(float x) { return std::log2(x); }
inline float __log10f(float x) { return std::log10(x); }
inline float __powf(float x, float y) { return std::pow(x, y); }
inline float __sinf(float x) { return std::sin(x); }
inline float __cosf(float x) { return std::cos(x); }
inline float __tanf(float x) { return std::tan(x); }
inline void __sincosf(float x, float* sine, float* cosine) {
  *sine = std::sin(x);
  *cosine = std::cos(x);
}

namespace cpu_device {
/// Float to integer as the GPU converts: out-of-range values saturate, NaN gives 0.
template <class Integer>
Integer saturating_integer(float rounded) {
  constexpr double lowest = double(std::numeric_limits<Integer>::min());
  constexpr double beyond_highest = double(std::numeric_limits<Integer>::max()) + 1.0;  // a power of two
  if (std::isnan(rounded)) return 0;
  if (rounded <= lowest) return std::numeric_limits<Integer>::min();
  if (rounded >= beyond_highest) return std::numeric_limits<Integer>::max();
  return Integer(rounded);
}
}  // namespace cpu_device

// Conversions between float and integers.
inline int __float2int_rn(float x) { return cpu_device::saturating_integer<int>(std::nearbyint(x)); }
inline int __float2int_rz(float x) { return cpu_device::saturating_integer<int>(std::trunc(x)); }
inline int __float2int_rd(float x) { return cpu_device::saturating_integer<int>(std::floor(x)); }
inline int __float2int_ru(float x) { return cpu_device::saturating_integer<int>(std::ceil(x)); }
inline unsigned int __float2uint_rn(float x) { return cpu_device::saturating_integer<unsigned>(std::nearbyint(x)); }
inline unsigned int __float2uint_rz(float x) { return cpu_device::saturating_integer<unsigned>(std::trunc(x)); }
inline long long __float2ll_rn(float x) { return cpu_device::saturating_integer<long long>(std::nearbyint(x)); }
inline long long __float2ll_rz(float x) { return cpu_device::saturating_integer<long long>(std::trunc(x)); }
inline unsigned long long __float2ull_rn(float x) {
  return cpu_device::saturating_integer<unsigned long long>(std::nearbyint(x));
}
inline unsigned long long __float2ull_rz(float x) {
  return cpu_device::saturating_integer<unsigned long long>(std::trunc(x));
}
inline float __uint2float_rn(unsigned int x) { return float(x); }
inline float __ll2float_rn(long long x) { return float(x); }

// Integer intrinsics.
inline int __clz(int x) { return std::countl_zero(unsigned(x)); }
inline int __clzll(long long x) { return std::countl_zero(static_cast<unsigned long long>(x)); }
inline int __popc(unsigned int x) { return std::popcount(x); }
inline int __popcll(unsigned long long x) { return std::popcount(x); }
/// 1-based position of the least significant set bit, 0 if none.
inline int __ffs(int x) { return x == 0 ? 0 : std::countr_zero(unsigned(x)) + 1; }
inline int __ffsll(long long x) { return x == 0 ? 0 : std::countr_zero(static_cast<unsigned long long>(x)) + 1; }
inline unsigned int __brev(unsigned int x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
  return __builtin_bswap32(x);
}
inline unsigned long long __brevll(unsigned long long x) {
  return (static_cast<unsigned long long>(__brev(unsigned(x))) << 32) | __brev(unsigned(x >> 32));
}
/// Byte i of the result is byte (s >> 4i) & 7 of the eight bytes y:x (x the low word).
inline unsigned int __byte_perm(unsigned int x, unsigned int y, unsigned int s) {
  const unsigned long long bytes = (static_cast<unsigned long long>(y) << 32) | x;
  unsigned int result = 0;
  for (int i = 0; i < 4; ++i) result |= unsigned((bytes >> (8 * ((s >> (4 * i)) & 7))) & 0xFF) << (8 * i);
  return result;
}
inline unsigned int __umulhi(unsigned int x, unsigned int y) {
  return unsigned((static_cast<unsigned long long>(x) * y) >> 32);
}
inline int __mulhi(int x, int y) { return int((static_cast<long long>(x) * y) >> 32); }
inline unsigned long long __umul64hi(unsigned long long x, unsigned long long y) {
  return static_cast<unsigned long long>((static_cast<unsigned __int128>(x) * y) >> 64);
}
inline long long __mul64hi(long long x, long long y) {
  return static_cast<long long>((static_cast<__int128>(x) * y) >> 64);
}
/// Low 32 bits of the product of the sign-extended low 24 bits of x and y.
inline int __mul24(int x, int y) {
  const long long x24 = int(unsigned(x) << 8) >> 8;
  const long long y24 = int(unsigned(y) << 8) >> 8;
  return int(static_cast<unsigned>(x24 * y24));
}
inline unsigned int __umul24(unsigned int x, unsigned int y) { return (x & 0xFFFFFFu) * (y & 0xFFFFFFu); }
/// |x - y| + z.
inline unsigned int __sad(int x, int y, unsigned int z) {
  return unsigned(x > y ? static_cast<long long>(x) - y : static_cast<long long>(y) - x) + z;
}
inline unsigned int __usad(unsigned int x, unsigned int y, unsigned int z) { return (x > y ? x - y : y - x) + z; }

// CUDA's global min and max. Mixed signed/unsigned arguments compare as
// unsigned; floating-point ones ignore a NaN argument like fminf/fmaxf.
inline int min(int a, int b) { return a < b ? a : b; }
inline unsigned int min(unsigned int a, unsigned int b) { return a < b ? a : b; }
inline unsigned int min(int a, unsigned int b) { return min(unsigned(a), b); }
inline unsigned int min(unsigned int a, int b) { return min(a, unsigned(b)); }
inline long min(long a, long b) { return a < b ? a : b; }
inline unsigned long min(unsigned long a, unsigned long b) { return a < b ? a : b; }
inline unsigned long min(long a, unsigned long b) { return min(static_cast<unsigned long>(a), b); }
inline unsigned long min(unsigned long a, long b) { return min(a, static_cast<unsigned long>(b)); }
inline long long min(long long a, long long b) { return a < b ? a : b; }
inline unsigned long long min(unsigned long long a, unsigned long long b) { return a < b ? a : b; }
inline unsigned long long min(long long a, unsigned long long b) { return min(static_cast<unsigned long long>(a), b); }
inline unsigned long long min(unsigned long long a, long long b) { return min(a, static_cast<unsigned long long>(b)); }
inline float min(float a, float b) { return std::fmin(a, b); }
inline double min(double a, double b) { return std::fmin(a, b); }
inline double min(float a, double b) { return std::fmin(double(a), b); }
inline double min(double a, float b) { return std::fmin(a, double(b)); }

inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned int max(unsigned int a, unsigned int b) { return a > b ? a : b; }
inline unsigned int max(int a, unsigned int b) { return max(unsigned(a), b); }
inline unsigned int max(unsigned int a, int b) { return max(a, unsigned(b)); }
inline long max(long a, long b) { return a > b ? a : b; }
inline unsigned long max(unsigned long a, unsigned long b) { return a > b ? a : b; }
inline unsigned long max(long a, unsigned long b) { return max(static_cast<unsigned long>(a), b); }
inline unsigned long max(unsigned long a, long b) { return max(a, static_cast<unsigned long>(b)); }
inline long long max(long long a, long long b) { return a > b ? a : b; }
inline unsigned long long max(unsigned long long a, unsigned long long b) { return a > b ? a : b; }
inline unsigned long long max(long long a, unsigned long long b) { return max(static_cast<unsigned long long>(a), b); }
inline unsigned long long max(unsigned long long a, long long b) { return max(a, static_cast<unsigned long long>(b)); }
inline float max(float a, float b) { return std::fmax(a, b); }
inline double max(double a, double b) { return std::fmax(a, b); }
inline double max(float a, double b) { return std::fmax(double(a), b); }
inline double max(double a, float b) { return std::fmax(a, double(b)); }
