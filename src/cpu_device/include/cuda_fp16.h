/*
 * Stores binary16 values as 16-bit patterns and computes on them through shared cpu_device
 * helpers. Numbers enter through the constructors of __half, which round them to a pattern, while
 * raw patterns enter and leave through __half_raw unchanged. The scalar intrinsics reach
 * half_arithmetic, which unpacks and rebuilds values through the Arithmetic specialization for
 * __half. Paired intrinsics apply the scalar ones to each lane, and the operators call the
 * intrinsics, so a change to one scalar intrinsic also changes the pairs and operators built on
 * it.
 */
#pragma once
// The CPU device's binary16 types and intrinsics, with CUDA's names and
// semantics: every conversion rounds to nearest even unless its name says
// otherwise, every operation rounds its exact result once, subnormals are
// kept, NaN results are the canonical NaN 0x7FFF.
#include <cpu_device/half_arithmetic.h>
#include <cpu_device/half_bits.h>
#include <cpu_device/half_f16c.h>
#include <vector_types.h>

#include <concepts>
#include <cstdint>

// Marks a number as a bit pattern. __half_raw{0x3C00} becomes the half 1.0, whereas __half(0x3C00)
// converts the integer and becomes 15360.0.
struct __half_raw {
  unsigned short x;
};

// The alignment of 4 equals the size, so a pair can be moved as one 32-bit word; two unsigned
// shorts alone would guarantee only 2.
struct alignas(4) __half2_raw {
  unsigned short x;
  unsigned short y;
};

struct alignas(2) __half {
  // Defaulted to keep the type trivial to construct: a local declared without an initializer holds
  // an indeterminate pattern, not zero.
  __half() = default;
  constexpr __half(const __half_raw& raw) : bits_(raw.x) {}
  __half(float f) : bits_(cpu_device::float_to_half(f)) {}
  // Converts straight from double, because going through float would round twice. For 1 + 2^-11 +
  // 2^-40, float drops the last term and leaves a tie that goes to 1.0, while the direct result is
  // 1 + 2^-10.
  __half(double d) : bits_(cpu_device::double_to_half_bits(d)) {}
  // Takes each integer type as an exact match. Without it an int argument would be ambiguous
  // between the float and double constructors.
  template <std::integral I>
  __half(I i) : bits_(cpu_device::integer_to_format<cpu_device::Binary16>(i)) {}

  __half& operator=(const __half_raw& raw) {
    bits_ = raw.x;
    return *this;
  }
  constexpr operator __half_raw() const { return {bits_}; }
  // Widening loses nothing, since float represents every finite binary16 value exactly.
  operator float() const { return cpu_device::half_to_float(bits_); }

 private:
  unsigned short bits_;
};

struct alignas(4) __half2 {
  __half x;
  __half y;

  __half2() = default;
  constexpr __half2(const __half& low, const __half& high) : x(low), y(high) {}
  constexpr __half2(const __half2_raw& raw) : x(__half_raw{raw.x}), y(__half_raw{raw.y}) {}

  // Builds a __half2 first, so the assignment inside is the implicit one between pairs and does
  // not call this operator again.
  __half2& operator=(const __half2_raw& raw) { return *this = __half2(raw); }
  constexpr operator __half2_raw() const { return {static_cast<__half_raw>(x).x, static_cast<__half_raw>(y).x}; }
};

using half = __half;
using half2 = __half2;

// Must stay above the first call that uses half_arithmetic with __half, because a template may not
// be specialized after it has been instantiated implicitly.
template <>
struct cpu_device::half_arithmetic::Arithmetic<__half> : Binary16Arithmetic {
  static std::uint16_t bits(__half h) { return static_cast<__half_raw>(h).x; }
  // The __half_raw wrapper is essential: returning b itself would pick the integer constructor and
  // convert the pattern as a number.
  static __half from_bits(std::uint16_t b) { return __half_raw{b}; }
};

// Conversions.
inline __half __float2half(float f) { return f; }
inline __half __float2half_rn(float f) { return f; }
// The directed forms differ only when the input falls between two halves. 0.1f lies between 0x2E66
// and 0x2E67: toward zero and down give the first, up gives the second. For -0.1f, down gives
// 0xAE67 and the other two 0xAE66.
inline __half __float2half_rz(float f) {
  return __half_raw{cpu_device::float_to_half_bits(f, cpu_device::Rounding::toward_zero)};
}
inline __half __float2half_rd(float f) {
  return __half_raw{cpu_device::float_to_half_bits(f, cpu_device::Rounding::down)};
}
inline __half __float2half_ru(float f) {
  return __half_raw{cpu_device::float_to_half_bits(f, cpu_device::Rounding::up)};
}
inline float __half2float(__half h) { return h; }
inline __half __double2half(double d) { return d; }
inline __half2 __float2half2_rn(float f) { return {__half(f), __half(f)}; }
inline __half2 __floats2half2_rn(float low, float high) { return {__half(low), __half(high)}; }
inline __half2 __float22half2_rn(float2 f) { return {__half(f.x), __half(f.y)}; }
inline float2 __half22float2(__half2 h) { return {float(h.x), float(h.y)}; }
inline float __low2float(__half2 h) { return h.x; }
inline float __high2float(__half2 h) { return h.y; }
inline __half __low2half(__half2 h) { return h.x; }
inline __half __high2half(__half2 h) { return h.y; }
inline __half2 __halves2half2(__half low, __half high) { return {low, high}; }
inline __half2 __half2half2(__half h) { return {h, h}; }
inline __half2 __low2half2(__half2 h) { return {h.x, h.x}; }
inline __half2 __high2half2(__half2 h) { return {h.y, h.y}; }
// Gathers one lane from each argument: for a = (1, 2) and b = (3, 4) this gives (1, 3), and
// __highs2half2 gives (2, 4).
inline __half2 __lows2half2(__half2 a, __half2 b) { return {a.x, b.x}; }
inline __half2 __highs2half2(__half2 a, __half2 b) { return {a.y, b.y}; }
inline __half2 __lowhigh2highlow(__half2 h) { return {h.y, h.x}; }
// Reinterprets the bits without converting the value: 1.0 gives 0x3C00, not 1. __ushort_as_half is
// the inverse.
inline unsigned short __half_as_ushort(__half h) { return static_cast<__half_raw>(h).x; }
inline __half __ushort_as_half(unsigned short u) { return __half_raw{u}; }

// Arithmetic, each result rounded to nearest even.
inline __half __hadd(__half a, __half b) { return cpu_device::half_arithmetic::add(a, b); }
inline __half __hsub(__half a, __half b) { return cpu_device::half_arithmetic::subtract(a, b); }
inline __half __hmul(__half a, __half b) { return cpu_device::half_arithmetic::multiply(a, b); }
inline __half __hdiv(__half a, __half b) { return cpu_device::half_arithmetic::divide(a, b); }
// The product is not rounded before the addition. With a = 1 + 2^-10, b = 1 - 2^-10 and c = -1 the
// result is -2^-20, whereas __hmul followed by __hadd rounds the product to 1 and gives 0.
inline __half __hfma(__half a, __half b, __half c) { return cpu_device::half_arithmetic::fused_multiply_add(a, b, c); }
inline __half hsqrt(__half a) { return cpu_device::half_arithmetic::square_root(a); }
inline __half __hneg(__half a) { return cpu_device::half_arithmetic::negate(a); }
inline __half __habs(__half a) { return cpu_device::half_arithmetic::absolute(a); }
// The template flag chooses minimum (false) or maximum (true). In CUDA's definition the plain
// forms return the other operand when one is NaN, and the _nan forms return NaN.
inline __half __hmin(__half a, __half b) { return cpu_device::half_arithmetic::extremum<false>(a, b); }
inline __half __hmax(__half a, __half b) { return cpu_device::half_arithmetic::extremum<true>(a, b); }
inline __half __hmin_nan(__half a, __half b) { return cpu_device::half_arithmetic::extremum_nan<false>(a, b); }
inline __half __hmax_nan(__half a, __half b) { return cpu_device::half_arithmetic::extremum_nan<true>(a, b); }

// Comparisons: the plain forms are false for a NaN operand, the ...u forms true.
inline bool __heq(__half a, __half b) { return cpu_device::half_arithmetic::equal(a, b); }
inline bool __hlt(__half a, __half b) { return cpu_device::half_arithmetic::less(a, b); }
inline bool __hle(__half a, __half b) { return cpu_device::half_arithmetic::less_equal(a, b); }
inline bool __hgt(__half a, __half b) { return __hlt(b, a); }
inline bool __hge(__half a, __half b) { return __hle(b, a); }
// Ordered inequality: with a NaN operand both tests are false, so the result is false, unlike the
// built-in != on floats. __hneu is the form that is true there.
inline bool __hne(__half a, __half b) { return __hlt(a, b) || __hgt(a, b); }
inline bool __hequ(__half a, __half b) { return !__hne(a, b); }
inline bool __hneu(__half a, __half b) { return !__heq(a, b); }
// Each unordered form negates the opposite ordered one. A NaN makes __hge false and so this true;
// for ordered operands, not (a >= b) is just a < b.
inline bool __hltu(__half a, __half b) { return !__hge(a, b); }
inline bool __hleu(__half a, __half b) { return !__hgt(a, b); }
inline bool __hgtu(__half a, __half b) { return !__hle(a, b); }
inline bool __hgeu(__half a, __half b) { return !__hlt(a, b); }
inline bool __hisnan(__half a) { return cpu_device::half_arithmetic::is_nan(a); }
inline int __hisinf(__half a) { return cpu_device::half_arithmetic::infinity_sign(a); }

// Paired forms: the operation on the low halves and on the high halves.
inline __half2 __hadd2(__half2 a, __half2 b) { return {__hadd(a.x, b.x), __hadd(a.y, b.y)}; }
inline __half2 __hsub2(__half2 a, __half2 b) { return {__hsub(a.x, b.x), __hsub(a.y, b.y)}; }
inline __half2 __hmul2(__half2 a, __half2 b) { return {__hmul(a.x, b.x), __hmul(a.y, b.y)}; }
inline __half2 __h2div(__half2 a, __half2 b) { return {__hdiv(a.x, b.x), __hdiv(a.y, b.y)}; }
inline __half2 __hfma2(__half2 a, __half2 b, __half2 c) { return {__hfma(a.x, b.x, c.x), __hfma(a.y, b.y, c.y)}; }
inline __half2 h2sqrt(__half2 a) { return {hsqrt(a.x), hsqrt(a.y)}; }
inline __half2 __hneg2(__half2 a) { return {__hneg(a.x), __hneg(a.y)}; }
inline __half2 __habs2(__half2 a) { return {__habs(a.x), __habs(a.y)}; }
inline __half2 __hmin2(__half2 a, __half2 b) { return {__hmin(a.x, b.x), __hmin(a.y, b.y)}; }
inline __half2 __hmax2(__half2 a, __half2 b) { return {__hmax(a.x, b.x), __hmax(a.y, b.y)}; }
inline __half2 __hmin2_nan(__half2 a, __half2 b) { return {__hmin_nan(a.x, b.x), __hmin_nan(a.y, b.y)}; }
inline __half2 __hmax2_nan(__half2 a, __half2 b) { return {__hmax_nan(a.x, b.x), __hmax_nan(a.y, b.y)}; }

// Paired comparisons: 1.0 or 0.0 per lane, or (__hb...) whether both lanes hold.
namespace cpu_device::half_arithmetic {
// Turns two truth values into a pair that can be used in further arithmetic, such as a per-lane
// multiply that keeps or clears a lane.
inline __half2 half_lanes(bool low, bool high) { return {one_or_zero<__half>(low), one_or_zero<__half>(high)}; }
}  // namespace cpu_device::half_arithmetic
inline __half2 __heq2(__half2 a, __half2 b) {
  return cpu_device::half_arithmetic::half_lanes(__heq(a.x, b.x), __heq(a.y, b.y));
}
// Uses the ordered __hne, so a lane with a NaN gives 0.0 here and in __heq2 alike; the two results
// are not complements.
inline __half2 __hne2(__half2 a, __half2 b) {
  return cpu_device::half_arithmetic::half_lanes(__hne(a.x, b.x), __hne(a.y, b.y));
}
// Lanes are judged separately: (1, 5) against (2, 3) gives (1.0, 0.0).
inline __half2 __hlt2(__half2 a, __half2 b) {
  return cpu_device::half_arithmetic::half_lanes(__hlt(a.x, b.x), __hlt(a.y, b.y));
}
inline __half2 __hle2(__half2 a, __half2 b) {
  return cpu_device::half_arithmetic::half_lanes(__hle(a.x, b.x), __hle(a.y, b.y));
}
inline __half2 __hgt2(__half2 a, __half2 b) {
  return cpu_device::half_arithmetic::half_lanes(__hgt(a.x, b.x), __hgt(a.y, b.y));
}
inline __half2 __hge2(__half2 a, __half2 b) {
  return cpu_device::half_arithmetic::half_lanes(__hge(a.x, b.x), __hge(a.y, b.y));
}
inline __half2 __hisnan2(__half2 a) { return cpu_device::half_arithmetic::half_lanes(__hisnan(a.x), __hisnan(a.y)); }
inline bool __hbeq2(__half2 a, __half2 b) { return __heq(a.x, b.x) && __heq(a.y, b.y); }
// Requires both lanes to differ. (1, 2) against (1, 3) is false here and also false in __hbeq2.
inline bool __hbne2(__half2 a, __half2 b) { return __hne(a.x, b.x) && __hne(a.y, b.y); }
inline bool __hblt2(__half2 a, __half2 b) { return __hlt(a.x, b.x) && __hlt(a.y, b.y); }
inline bool __hble2(__half2 a, __half2 b) { return __hle(a.x, b.x) && __hle(a.y, b.y); }
inline bool __hbgt2(__half2 a, __half2 b) { return __hgt(a.x, b.x) && __hgt(a.y, b.y); }
inline bool __hbge2(__half2 a, __half2 b) { return __hge(a.x, b.x) && __hge(a.y, b.y); }
inline bool __hbneu2(__half2 a, __half2 b) { return __hneu(a.x, b.x) && __hneu(a.y, b.y); }

// Operators, as CUDA defines them for host and device code.
inline __half operator+(const __half& a, const __half& b) { return __hadd(a, b); }
inline __half operator-(const __half& a, const __half& b) { return __hsub(a, b); }
inline __half operator*(const __half& a, const __half& b) { return __hmul(a, b); }
inline __half operator/(const __half& a, const __half& b) { return __hdiv(a, b); }
inline __half& operator+=(__half& a, const __half& b) { return a = a + b; }
inline __half& operator-=(__half& a, const __half& b) { return a = a - b; }
inline __half& operator*=(__half& a, const __half& b) { return a = a * b; }
inline __half& operator/=(__half& a, const __half& b) { return a = a / b; }
inline __half operator+(const __half& a) { return a; }
inline __half operator-(const __half& a) { return __hneg(a); }
// 0x3C00 is the pattern of 1.0. The sum is rounded like any other, so the value stops growing at
// 2048: halves are 2 apart there, and the tie at 2049 goes back to the even 2048.
inline __half& operator++(__half& a) { return a += __half_raw{0x3C00}; }
inline __half& operator--(__half& a) { return a -= __half_raw{0x3C00}; }
// The copy must be taken before the increment, since ++a overwrites the operand.
inline __half operator++(__half& a, int) {
  const __half old = a;
  ++a;
  return old;
}
inline __half operator--(__half& a, int) {
  const __half old = a;
  --a;
  return old;
}
inline bool operator==(const __half& a, const __half& b) { return __heq(a, b); }
// Built on __hneu rather than __hne so that h != h holds for a NaN, as it does for built-in
// floating types.
inline bool operator!=(const __half& a, const __half& b) { return __hneu(a, b); }
inline bool operator<(const __half& a, const __half& b) { return __hlt(a, b); }
inline bool operator<=(const __half& a, const __half& b) { return __hle(a, b); }
inline bool operator>(const __half& a, const __half& b) { return __hgt(a, b); }
inline bool operator>=(const __half& a, const __half& b) { return __hge(a, b); }

inline __half2 operator+(const __half2& a, const __half2& b) { return __hadd2(a, b); }
inline __half2 operator-(const __half2& a, const __half2& b) { return __hsub2(a, b); }
inline __half2 operator*(const __half2& a, const __half2& b) { return __hmul2(a, b); }
inline __half2 operator/(const __half2& a, const __half2& b) { return __h2div(a, b); }
inline __half2& operator+=(__half2& a, const __half2& b) { return a = a + b; }
inline __half2& operator-=(__half2& a, const __half2& b) { return a = a - b; }
inline __half2& operator*=(__half2& a, const __half2& b) { return a = a * b; }
inline __half2& operator/=(__half2& a, const __half2& b) { return a = a / b; }
inline __half2 operator+(const __half2& a) { return a; }
inline __half2 operator-(const __half2& a) { return __hneg2(a); }
inline bool operator==(const __half2& a, const __half2& b) { return __hbeq2(a, b); }
// True only when both lanes differ or are unordered, so it is not the negation of ==: (1, 2) and
// (1, 3) satisfy neither. Code that needs "some lane differs" must write !(a == b).
inline bool operator!=(const __half2& a, const __half2& b) { return __hbneu2(a, b); }
// Holds only if it holds in both lanes, so pairs have no total order: (1, 4) and (2, 3) are
// neither <, == nor >. Do not sort by it.
inline bool operator<(const __half2& a, const __half2& b) { return __hblt2(a, b); }
inline bool operator<=(const __half2& a, const __half2& b) { return __hble2(a, b); }
inline bool operator>(const __half2& a, const __half2& b) { return __hbgt2(a, b); }
inline bool operator>=(const __half2& a, const __half2& b) { return __hbge2(a, b); }
