/*
 * Stores a bfloat16 as its 16-bit encoding in a value class, and builds pairs, conversions,
 * arithmetic, comparisons and operators on top of it. Numbers enter through rounding constructors,
 * while ready-made encodings enter through the raw structs, which are copied bit for bit.
 * Arithmetic goes from an operator to the matching intrinsic and on to the half_arithmetic
 * templates, which reach the encoding through the Arithmetic specialisation. Paired functions
 * apply the scalar ones to each lane separately, so a rule changed in a scalar function changes
 * its paired form and its operators too.
 */
#pragma once
// The CPU device's bfloat16 types and intrinsics, with CUDA's names and
// semantics: every conversion to bfloat16 rounds to nearest even unless its
// name says otherwise, every operation rounds its exact result once,
// subnormals (which are float subnormals) are kept even when the thread
// flushes float subnormals, NaN results are the canonical NaN 0x7FFF.
#include <cpu_device/half_arithmetic.h>
#include <cpu_device/half_bits.h>
#include <vector_types.h>

#include <concepts>
#include <cstdint>

// A bare encoding with no conversions of its own: x holds the bit pattern, not a number. Wrapping
// bits in this type is what selects the constructor that does not round.
struct __nv_bfloat16_raw {
  unsigned short x;
};

// Two encodings in one 4-byte unit, x being the low half and y the high half, laid out like
// __nv_bfloat162.
struct alignas(4) __nv_bfloat162_raw {
  unsigned short x;
  unsigned short y;
};

// The implicit conversions run both ways: numbers round on the way in, and widening to float on
// the way out is exact.
struct alignas(2) __nv_bfloat16 {
  // Leaves bits_ indeterminate for a plain local variable; value-initialisation with {} gives +0.
  __nv_bfloat16() = default;
  // Takes the bits as they are, so a NaN keeps its payload here.
  constexpr __nv_bfloat16(const __nv_bfloat16_raw& raw) : bits_(raw.x) {}
  __nv_bfloat16(float f) : bits_(cpu_device::float_to_bfloat16_bits(f)) {}
  // Rounds straight from double, because a detour through float would round twice. For 1 + 2^-8 +
  // 2^-40, float drops the last term and leaves the exact midpoint, which ties to 1.0 (0x3F80);
  // the direct route sees a value above the midpoint and gives 0x3F81.
  __nv_bfloat16(double d) : bits_(cpu_device::double_to_bfloat16_bits(d)) {}
  // Without this template an integer argument would be ambiguous between float and double. It also
  // rounds once: 16842753 (2^24 + 2^16 + 1) gives 16908288, whereas going through float would
  // first land on the midpoint and then give 16777216.
  template <std::integral I>
  __nv_bfloat16(I i) : bits_(cpu_device::integer_to_format<cpu_device::BFloat16>(i)) {}

  __nv_bfloat16& operator=(const __nv_bfloat16_raw& raw) {
    bits_ = raw.x;
    return *this;
  }
  // Gives the encoding unchanged; with bits_ private, this is how the functions below read it.
  constexpr operator __nv_bfloat16_raw() const { return {bits_}; }
  // Places the encoding in the upper half of a float, so 0x3FC0 becomes 0x3FC00000, which is 1.5f.
  // NaN payloads survive the widening.
  operator float() const { return cpu_device::bfloat16_bits_to_float(bits_); }

 private:
  // Sign in bit 15, exponent field in bits 14 to 7, fraction in bits 6 to 0.
  unsigned short bits_;
};

struct alignas(4) __nv_bfloat162 {
  __nv_bfloat16 x;
  __nv_bfloat16 y;

  __nv_bfloat162() = default;
  constexpr __nv_bfloat162(const __nv_bfloat16& low, const __nv_bfloat16& high) : x(low), y(high) {}
  // The inner raw wrapper is essential: passing raw.x alone would pick the integer constructor and
  // convert the pattern as a number.
  constexpr __nv_bfloat162(const __nv_bfloat162_raw& raw) : x(__nv_bfloat16_raw{raw.x}), y(__nv_bfloat16_raw{raw.y}) {}

  // The right-hand side is already a __nv_bfloat162, so this ends in the implicit copy assignment
  // and does not call itself.
  __nv_bfloat162& operator=(const __nv_bfloat162_raw& raw) { return *this = __nv_bfloat162(raw); }
  constexpr operator __nv_bfloat162_raw() const {
    return {static_cast<__nv_bfloat16_raw>(x).x, static_cast<__nv_bfloat16_raw>(y).x};
  }
};

using nv_bfloat16 = __nv_bfloat16;
using nv_bfloat162 = __nv_bfloat162;

// Connects the generic templates to this class by translating between object and encoding. It has
// to stand before the functions below, since a specialisation must be declared before a use that
// would instantiate the primary template.
template <>
struct cpu_device::half_arithmetic::Arithmetic<__nv_bfloat16> : BFloat16Arithmetic {
  static std::uint16_t bits(__nv_bfloat16 h) { return static_cast<__nv_bfloat16_raw>(h).x; }
  static __nv_bfloat16 from_bits(std::uint16_t b) { return __nv_bfloat16_raw{b}; }
};

// Conversions.
inline __nv_bfloat16 __float2bfloat16(float f) { return f; }
inline __nv_bfloat16 __float2bfloat16_rn(float f) { return f; }
// Directed results are wrapped as raw bits because the float constructor rounds only to nearest.
// For 1 + 3 * 2^-9 this gives 1.0 (0x3F80) where nearest gives 0x3F81, and the largest finite
// float becomes 0x7F7F instead of infinity.
inline __nv_bfloat16 __float2bfloat16_rz(float f) {
  return __nv_bfloat16_raw{cpu_device::float_to_bfloat16_bits(f, cpu_device::Rounding::toward_zero)};
}
// Rounds toward negative infinity: the largest finite float gives 0x7F7F, but its negative gives
// -infinity (0xFF80).
inline __nv_bfloat16 __float2bfloat16_rd(float f) {
  return __nv_bfloat16_raw{cpu_device::float_to_bfloat16_bits(f, cpu_device::Rounding::down)};
}
// Rounds toward positive infinity: 1 + 2^-20 gives 0x3F81, while -(1 + 2^-20) gives -1.0 (0xBF80).
inline __nv_bfloat16 __float2bfloat16_ru(float f) {
  return __nv_bfloat16_raw{cpu_device::float_to_bfloat16_bits(f, cpu_device::Rounding::up)};
}
inline float __bfloat162float(__nv_bfloat16 b) { return b; }
inline __nv_bfloat16 __double2bfloat16(double d) { return d; }
inline __nv_bfloat162 __float2bfloat162_rn(float f) { return {__nv_bfloat16(f), __nv_bfloat16(f)}; }
inline __nv_bfloat162 __floats2bfloat162_rn(float low, float high) { return {__nv_bfloat16(low), __nv_bfloat16(high)}; }
inline __nv_bfloat162 __float22bfloat162_rn(float2 f) { return {__nv_bfloat16(f.x), __nv_bfloat16(f.y)}; }
inline float2 __bfloat1622float2(__nv_bfloat162 b) { return {float(b.x), float(b.y)}; }
inline float __low2float(__nv_bfloat162 b) { return b.x; }
inline float __high2float(__nv_bfloat162 b) { return b.y; }
inline __nv_bfloat16 __low2bfloat16(__nv_bfloat162 b) { return b.x; }
inline __nv_bfloat16 __high2bfloat16(__nv_bfloat162 b) { return b.y; }
inline __nv_bfloat162 __halves2bfloat162(__nv_bfloat16 low, __nv_bfloat16 high) { return {low, high}; }
inline __nv_bfloat162 __bfloat162bfloat162(__nv_bfloat16 b) { return {b, b}; }
inline __nv_bfloat162 __low2bfloat162(__nv_bfloat162 b) { return {b.x, b.x}; }
inline __nv_bfloat162 __high2bfloat162(__nv_bfloat162 b) { return {b.y, b.y}; }
// The half from a goes to the low lane and the half from b to the high lane; __highs2bfloat162
// keeps the same order.
inline __nv_bfloat162 __lows2bfloat162(__nv_bfloat162 a, __nv_bfloat162 b) { return {a.x, b.x}; }
inline __nv_bfloat162 __highs2bfloat162(__nv_bfloat162 a, __nv_bfloat162 b) { return {a.y, b.y}; }
inline __nv_bfloat162 __lowhigh2highlow(__nv_bfloat162 b) { return {b.y, b.x}; }
inline unsigned short __bfloat16_as_ushort(__nv_bfloat16 b) { return static_cast<__nv_bfloat16_raw>(b).x; }
// Reinterprets the pattern instead of converting the number: 0x3F80 gives 1.0, while constructing
// from the integer 0x3F80 would give 16256.0.
inline __nv_bfloat16 __ushort_as_bfloat16(unsigned short u) { return __nv_bfloat16_raw{u}; }

// Arithmetic, each result rounded to nearest even.
inline __nv_bfloat16 __hadd(__nv_bfloat16 a, __nv_bfloat16 b) { return cpu_device::half_arithmetic::add(a, b); }
inline __nv_bfloat16 __hsub(__nv_bfloat16 a, __nv_bfloat16 b) { return cpu_device::half_arithmetic::subtract(a, b); }
inline __nv_bfloat16 __hmul(__nv_bfloat16 a, __nv_bfloat16 b) { return cpu_device::half_arithmetic::multiply(a, b); }
inline __nv_bfloat16 __hdiv(__nv_bfloat16 a, __nv_bfloat16 b) { return cpu_device::half_arithmetic::divide(a, b); }
inline __nv_bfloat16 __hfma(__nv_bfloat16 a, __nv_bfloat16 b, __nv_bfloat16 c) {
  // A single rounding keeps what __hmul followed by __hadd loses. With a = b = 1 + 2^-7 and c =
  // -(1 + 2^-6), the fused result is 2^-14; rounding the product first gives 1 + 2^-6 and a sum of
  // 0.
  return cpu_device::half_arithmetic::fused_multiply_add(a, b, c);
}
inline __nv_bfloat16 hsqrt(__nv_bfloat16 a) { return cpu_device::half_arithmetic::square_root(a); }
inline __nv_bfloat16 __hneg(__nv_bfloat16 a) { return cpu_device::half_arithmetic::negate(a); }
inline __nv_bfloat16 __habs(__nv_bfloat16 a) { return cpu_device::half_arithmetic::absolute(a); }
inline __nv_bfloat16 __hmin(__nv_bfloat16 a, __nv_bfloat16 b) {
  // The template flag selects the direction: false for the minimum, true for the maximum.
  return cpu_device::half_arithmetic::extremum<false>(a, b);
}
inline __nv_bfloat16 __hmax(__nv_bfloat16 a, __nv_bfloat16 b) {
  return cpu_device::half_arithmetic::extremum<true>(a, b);
}
// In CUDA's definition the _nan forms return NaN if either operand is NaN, whereas plain __hmin
// and __hmax return the other operand.
inline __nv_bfloat16 __hmin_nan(__nv_bfloat16 a, __nv_bfloat16 b) {
  return cpu_device::half_arithmetic::extremum_nan<false>(a, b);
}
inline __nv_bfloat16 __hmax_nan(__nv_bfloat16 a, __nv_bfloat16 b) {
  return cpu_device::half_arithmetic::extremum_nan<true>(a, b);
}

// Comparisons: the plain forms are false for a NaN operand, the ...u forms true.
inline bool __heq(__nv_bfloat16 a, __nv_bfloat16 b) { return cpu_device::half_arithmetic::equal(a, b); }
inline bool __hlt(__nv_bfloat16 a, __nv_bfloat16 b) { return cpu_device::half_arithmetic::less(a, b); }
inline bool __hle(__nv_bfloat16 a, __nv_bfloat16 b) { return cpu_device::half_arithmetic::less_equal(a, b); }
// Swapping the operands keeps the result false for NaN; negating __hle would make it true.
inline bool __hgt(__nv_bfloat16 a, __nv_bfloat16 b) { return __hlt(b, a); }
inline bool __hge(__nv_bfloat16 a, __nv_bfloat16 b) { return __hle(b, a); }
// Ordered inequality, so not the negation of __heq: for NaN against 1.0 both are false, and only
// __hneu is true.
inline bool __hne(__nv_bfloat16 a, __nv_bfloat16 b) { return __hlt(a, b) || __hgt(a, b); }
inline bool __hequ(__nv_bfloat16 a, __nv_bfloat16 b) { return !__hne(a, b); }
inline bool __hneu(__nv_bfloat16 a, __nv_bfloat16 b) { return !__heq(a, b); }
// Each unordered form negates the opposite ordered comparison, which is false for NaN and so turns
// true here.
inline bool __hltu(__nv_bfloat16 a, __nv_bfloat16 b) { return !__hge(a, b); }
inline bool __hleu(__nv_bfloat16 a, __nv_bfloat16 b) { return !__hgt(a, b); }
inline bool __hgtu(__nv_bfloat16 a, __nv_bfloat16 b) { return !__hle(a, b); }
inline bool __hgeu(__nv_bfloat16 a, __nv_bfloat16 b) { return !__hlt(a, b); }
inline bool __hisnan(__nv_bfloat16 a) { return cpu_device::half_arithmetic::is_nan(a); }
// Returns an int because CUDA reports the sign: -1 for -infinity, 1 for +infinity, 0 otherwise.
inline int __hisinf(__nv_bfloat16 a) { return cpu_device::half_arithmetic::infinity_sign(a); }

// Paired forms: the operation on the low halves and on the high halves.
inline __nv_bfloat162 __hadd2(__nv_bfloat162 a, __nv_bfloat162 b) { return {__hadd(a.x, b.x), __hadd(a.y, b.y)}; }
inline __nv_bfloat162 __hsub2(__nv_bfloat162 a, __nv_bfloat162 b) { return {__hsub(a.x, b.x), __hsub(a.y, b.y)}; }
inline __nv_bfloat162 __hmul2(__nv_bfloat162 a, __nv_bfloat162 b) { return {__hmul(a.x, b.x), __hmul(a.y, b.y)}; }
inline __nv_bfloat162 __h2div(__nv_bfloat162 a, __nv_bfloat162 b) { return {__hdiv(a.x, b.x), __hdiv(a.y, b.y)}; }
inline __nv_bfloat162 __hfma2(__nv_bfloat162 a, __nv_bfloat162 b, __nv_bfloat162 c) {
  return {__hfma(a.x, b.x, c.x), __hfma(a.y, b.y, c.y)};
}
inline __nv_bfloat162 h2sqrt(__nv_bfloat162 a) { return {hsqrt(a.x), hsqrt(a.y)}; }
inline __nv_bfloat162 __hneg2(__nv_bfloat162 a) { return {__hneg(a.x), __hneg(a.y)}; }
inline __nv_bfloat162 __habs2(__nv_bfloat162 a) { return {__habs(a.x), __habs(a.y)}; }
inline __nv_bfloat162 __hmin2(__nv_bfloat162 a, __nv_bfloat162 b) { return {__hmin(a.x, b.x), __hmin(a.y, b.y)}; }
inline __nv_bfloat162 __hmax2(__nv_bfloat162 a, __nv_bfloat162 b) { return {__hmax(a.x, b.x), __hmax(a.y, b.y)}; }
inline __nv_bfloat162 __hmin2_nan(__nv_bfloat162 a, __nv_bfloat162 b) {
  return {__hmin_nan(a.x, b.x), __hmin_nan(a.y, b.y)};
}
inline __nv_bfloat162 __hmax2_nan(__nv_bfloat162 a, __nv_bfloat162 b) {
  return {__hmax_nan(a.x, b.x), __hmax_nan(a.y, b.y)};
}

// Paired comparisons: 1.0 or 0.0 per lane, or (__hb...) whether both lanes hold.
namespace cpu_device::half_arithmetic {
// Lanes hold the number 1.0 (0x3F80), not an integer 1 or an all-ones mask, so a result can be
// multiplied into other lanes to select them.
inline __nv_bfloat162 bfloat16_lanes(bool low, bool high) {
  return {one_or_zero<__nv_bfloat16>(low), one_or_zero<__nv_bfloat16>(high)};
}
}  // namespace cpu_device::half_arithmetic
inline __nv_bfloat162 __heq2(__nv_bfloat162 a, __nv_bfloat162 b) {
  return cpu_device::half_arithmetic::bfloat16_lanes(__heq(a.x, b.x), __heq(a.y, b.y));
}
// Uses the ordered __hne, so a lane with a NaN gives 0.0 here as well as in __heq2.
inline __nv_bfloat162 __hne2(__nv_bfloat162 a, __nv_bfloat162 b) {
  return cpu_device::half_arithmetic::bfloat16_lanes(__hne(a.x, b.x), __hne(a.y, b.y));
}
inline __nv_bfloat162 __hlt2(__nv_bfloat162 a, __nv_bfloat162 b) {
  return cpu_device::half_arithmetic::bfloat16_lanes(__hlt(a.x, b.x), __hlt(a.y, b.y));
}
inline __nv_bfloat162 __hle2(__nv_bfloat162 a, __nv_bfloat162 b) {
  return cpu_device::half_arithmetic::bfloat16_lanes(__hle(a.x, b.x), __hle(a.y, b.y));
}
inline __nv_bfloat162 __hgt2(__nv_bfloat162 a, __nv_bfloat162 b) {
  return cpu_device::half_arithmetic::bfloat16_lanes(__hgt(a.x, b.x), __hgt(a.y, b.y));
}
inline __nv_bfloat162 __hge2(__nv_bfloat162 a, __nv_bfloat162 b) {
  return cpu_device::half_arithmetic::bfloat16_lanes(__hge(a.x, b.x), __hge(a.y, b.y));
}
inline __nv_bfloat162 __hisnan2(__nv_bfloat162 a) {
  return cpu_device::half_arithmetic::bfloat16_lanes(__hisnan(a.x), __hisnan(a.y));
}
inline bool __hbeq2(__nv_bfloat162 a, __nv_bfloat162 b) { return __heq(a.x, b.x) && __heq(a.y, b.y); }
// True only if both lanes differ, so it is not the negation of __hbeq2: for (1, 2) against (1, 3)
// both return false.
inline bool __hbne2(__nv_bfloat162 a, __nv_bfloat162 b) { return __hne(a.x, b.x) && __hne(a.y, b.y); }
inline bool __hblt2(__nv_bfloat162 a, __nv_bfloat162 b) { return __hlt(a.x, b.x) && __hlt(a.y, b.y); }
inline bool __hble2(__nv_bfloat162 a, __nv_bfloat162 b) { return __hle(a.x, b.x) && __hle(a.y, b.y); }
inline bool __hbgt2(__nv_bfloat162 a, __nv_bfloat162 b) { return __hgt(a.x, b.x) && __hgt(a.y, b.y); }
inline bool __hbge2(__nv_bfloat162 a, __nv_bfloat162 b) { return __hge(a.x, b.x) && __hge(a.y, b.y); }
inline bool __hbneu2(__nv_bfloat162 a, __nv_bfloat162 b) { return __hneu(a.x, b.x) && __hneu(a.y, b.y); }

// Operators, as CUDA defines them for host and device code.
inline __nv_bfloat16 operator+(const __nv_bfloat16& a, const __nv_bfloat16& b) { return __hadd(a, b); }
inline __nv_bfloat16 operator-(const __nv_bfloat16& a, const __nv_bfloat16& b) { return __hsub(a, b); }
inline __nv_bfloat16 operator*(const __nv_bfloat16& a, const __nv_bfloat16& b) { return __hmul(a, b); }
inline __nv_bfloat16 operator/(const __nv_bfloat16& a, const __nv_bfloat16& b) { return __hdiv(a, b); }
inline __nv_bfloat16& operator+=(__nv_bfloat16& a, const __nv_bfloat16& b) { return a = a + b; }
inline __nv_bfloat16& operator-=(__nv_bfloat16& a, const __nv_bfloat16& b) { return a = a - b; }
inline __nv_bfloat16& operator*=(__nv_bfloat16& a, const __nv_bfloat16& b) { return a = a * b; }
inline __nv_bfloat16& operator/=(__nv_bfloat16& a, const __nv_bfloat16& b) { return a = a / b; }
inline __nv_bfloat16 operator+(const __nv_bfloat16& a) { return a; }
inline __nv_bfloat16 operator-(const __nv_bfloat16& a) { return __hneg(a); }
// Adds 1.0, given as its encoding. The sum is rounded, so counting up stalls at 256: the spacing
// there is 2, and 257 ties back to 256.
inline __nv_bfloat16& operator++(__nv_bfloat16& a) { return a += __nv_bfloat16_raw{0x3F80}; }
inline __nv_bfloat16& operator--(__nv_bfloat16& a) { return a -= __nv_bfloat16_raw{0x3F80}; }
// The copy must be taken before the increment, since ++a changes a in place.
inline __nv_bfloat16 operator++(__nv_bfloat16& a, int) {
  const __nv_bfloat16 old = a;
  ++a;
  return old;
}
inline __nv_bfloat16 operator--(__nv_bfloat16& a, int) {
  const __nv_bfloat16 old = a;
  --a;
  return old;
}
inline bool operator==(const __nv_bfloat16& a, const __nv_bfloat16& b) { return __heq(a, b); }
// Uses the unordered form, so it is the exact complement of == and a != a holds for NaN, unlike
// __hne.
inline bool operator!=(const __nv_bfloat16& a, const __nv_bfloat16& b) { return __hneu(a, b); }
// The four ordering operators are false when an operand is NaN, so !(a < b) does not imply a >= b.
inline bool operator<(const __nv_bfloat16& a, const __nv_bfloat16& b) { return __hlt(a, b); }
inline bool operator<=(const __nv_bfloat16& a, const __nv_bfloat16& b) { return __hle(a, b); }
inline bool operator>(const __nv_bfloat16& a, const __nv_bfloat16& b) { return __hgt(a, b); }
inline bool operator>=(const __nv_bfloat16& a, const __nv_bfloat16& b) { return __hge(a, b); }

inline __nv_bfloat162 operator+(const __nv_bfloat162& a, const __nv_bfloat162& b) { return __hadd2(a, b); }
inline __nv_bfloat162 operator-(const __nv_bfloat162& a, const __nv_bfloat162& b) { return __hsub2(a, b); }
inline __nv_bfloat162 operator*(const __nv_bfloat162& a, const __nv_bfloat162& b) { return __hmul2(a, b); }
inline __nv_bfloat162 operator/(const __nv_bfloat162& a, const __nv_bfloat162& b) { return __h2div(a, b); }
inline __nv_bfloat162& operator+=(__nv_bfloat162& a, const __nv_bfloat162& b) { return a = a + b; }
inline __nv_bfloat162& operator-=(__nv_bfloat162& a, const __nv_bfloat162& b) { return a = a - b; }
inline __nv_bfloat162& operator*=(__nv_bfloat162& a, const __nv_bfloat162& b) { return a = a * b; }
inline __nv_bfloat162& operator/=(__nv_bfloat162& a, const __nv_bfloat162& b) { return a = a / b; }
inline __nv_bfloat162 operator+(const __nv_bfloat162& a) { return a; }
inline __nv_bfloat162 operator-(const __nv_bfloat162& a) { return __hneg2(a); }
inline bool operator==(const __nv_bfloat162& a, const __nv_bfloat162& b) { return __hbeq2(a, b); }
// Demands that both lanes differ or be unordered, so == and != can both be false, as for (1, 2)
// and (1, 3).
inline bool operator!=(const __nv_bfloat162& a, const __nv_bfloat162& b) { return __hbneu2(a, b); }
// Ordering needs both lanes to agree, which leaves some pairs unordered: (1, 4) and (2, 3) are
// neither less, greater nor equal. These operators therefore do not suit a sort or an ordered
// container.
inline bool operator<(const __nv_bfloat162& a, const __nv_bfloat162& b) { return __hblt2(a, b); }
inline bool operator<=(const __nv_bfloat162& a, const __nv_bfloat162& b) { return __hble2(a, b); }
inline bool operator>(const __nv_bfloat162& a, const __nv_bfloat162& b) { return __hbgt2(a, b); }
inline bool operator>=(const __nv_bfloat162& a, const __nv_bfloat162& b) { return __hbge2(a, b); }
