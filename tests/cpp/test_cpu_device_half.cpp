// binary16 and bfloat16 of the CPU device against references built from the
// formats' definitions: exact values in long double (x87 arithmetic, which the
// SSE flush modes do not touch), rounding by locating a value between two
// consecutive encodings, and exact integer arithmetic for fused multiply-add.
// Every check runs with float subnormals kept and again with them flushed
// (FTZ/DAZ, as on the device's workers): results must not change.
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <gtest/gtest.h>
#include <thrust/copy.h>
#include <thrust/device_vector.h>
#include <thrust/transform.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

// These sizes and alignments hold at compile time. A pair is four bytes aligned to four, so it can
// move as one 32-bit word, and each raw struct has the size of its typed counterpart.
static_assert(sizeof(__half) == 2 && alignof(__half) == 2);
static_assert(sizeof(__half2) == 4 && alignof(__half2) == 4);
static_assert(sizeof(__nv_bfloat16) == 2 && alignof(__nv_bfloat16) == 2);
static_assert(sizeof(__nv_bfloat162) == 4 && alignof(__nv_bfloat162) == 4);
static_assert(sizeof(__half_raw) == 2 && sizeof(__half2_raw) == 4);
static_assert(sizeof(__nv_bfloat16_raw) == 2 && sizeof(__nv_bfloat162_raw) == 4);
// Trivial copyability lets a value be copied as plain bytes, which bulk copies and bit casts of
// these types depend on. Adding a user-written copy constructor or destructor to one of them would
// stop the build here.
static_assert(std::is_trivially_copyable_v<__half> && std::is_trivially_copyable_v<__half2>);
static_assert(std::is_trivially_copyable_v<__nv_bfloat16> && std::is_trivially_copyable_v<__nv_bfloat162>);
static_assert(std::is_standard_layout_v<__half2> && std::is_standard_layout_v<__nv_bfloat162>);

namespace {

// ---------------------------------------------------------------------------
// Float modes.

enum class FloatMode { kKeepSubnormals, kFlushSubnormals };

// Saves the floating-point control register on construction and writes it back on destruction, so
// the mode ends with the scope even on an early return. The register belongs to the calling
// thread, so other threads keep their own mode. On an architecture without a branch here nothing
// changes, and the probe in in_each_float_mode then reports that flushing is not in effect.
class ScopedFloatMode {
 public:
  explicit ScopedFloatMode(FloatMode mode) {
#if defined(__x86_64__)
    saved_ = _mm_getcsr();
    // 0x8000 makes subnormal results zero and 0x0040 makes subnormal operands count as zero.
    // OR-ing them in keeps the rounding mode and exception masks. The keep mode changes nothing,
    // so it relies on both bits being clear on entry.
    if (mode == FloatMode::kFlushSubnormals) _mm_setcsr(saved_ | 0x8040);  // FTZ | DAZ
#elif defined(__aarch64__)
    saved_ = __builtin_aarch64_get_fpcr();
    if (mode == FloatMode::kFlushSubnormals) __builtin_aarch64_set_fpcr(saved_ | (1u << 24));  // FZ
#endif
  }
  ~ScopedFloatMode() {
#if defined(__x86_64__)
    // The whole register goes back, so exception flags raised inside the scope are dropped along
    // with the flush bits.
    _mm_setcsr(saved_);
#elif defined(__aarch64__)
    __builtin_aarch64_set_fpcr(saved_);
#endif
  }
  // A copy would restore the register a second time, possibly after another scope had set it.
  ScopedFloatMode(const ScopedFloatMode&) = delete;
  ScopedFloatMode& operator=(const ScopedFloatMode&) = delete;

 private:
  unsigned saved_ = 0;
};

/// Runs body once with float subnormals kept and once with them flushed.
template <class Body>
void in_each_float_mode(Body body) {
  // The assertion below returns from this function alone, so a failed probe skips the body for the
  // flush mode but does not end the test function that called it.
  for (FloatMode mode : {FloatMode::kKeepSubnormals, FloatMode::kFlushSubnormals}) {
    SCOPED_TRACE(mode == FloatMode::kKeepSubnormals ? "subnormals kept" : "subnormals flushed (FTZ/DAZ)");
    ScopedFloatMode scoped(mode);
    if (mode == FloatMode::kFlushSubnormals) {
      // 2^-130 is below the smallest normal float, 2^-126. Without volatile the compiler could
      // fold the product at build time, where the runtime mode has no effect, and the probe would
      // say nothing about the register.
      volatile float subnormal = 0x1p-130f;
      ASSERT_EQ(subnormal * 1.0f, 0.0f) << "the flush mode is not in effect";
    }
    body();
  }
}

// ---------------------------------------------------------------------------
// Reference formats.

struct Format {
  // Widths of the two fields below the sign bit. Together with the sign they must fill 16 bits, as
  // 1 + 5 + 10 and 1 + 8 + 7 do, because every code here is a uint16_t.
  int exponent_bits;
  int fraction_bits;

  // Five exponent bits give (1 << 4) - 1 = 15, eight give 127.
  int bias() const { return (1 << (exponent_bits - 1)) - 1; }
  std::uint16_t sign() const { return std::uint16_t(1u << (exponent_bits + fraction_bits)); }
  // All exponent bits set with a zero fraction: 31 << 10 = 0x7C00 for binary16 and 255 << 7 =
  // 0x7F80 for bfloat16.
  std::uint16_t infinity() const { return std::uint16_t(((1u << exponent_bits) - 1) << fraction_bits); }
  // Infinity with every fraction bit set and the sign clear, which is 0x7FFF in both formats.
  std::uint16_t canonical_nan() const { return std::uint16_t(infinity() | ((1u << fraction_bits) - 1)); }
  // With the sign masked off, encodings above infinity have a full exponent and a nonzero
  // fraction. The comparison is strict because infinity itself is not a NaN.
  bool is_nan(std::uint16_t bits) const { return (bits & ~sign()) > infinity(); }
};

constexpr Format kBinary16{5, 10};
constexpr Format kBFloat16{8, 7};

/// The value an encoding stands for, from the format's definition.
long double value_of(const Format& f, std::uint16_t bits) {
  // Splits the code into its fields. For binary16 0x3C01 the exponent field is 15 and the fraction
  // 1, so the normal branch gives (1 + 1024) * 2^(15 - 15 - 10) = 1025/1024.
  const int exponent = (bits >> f.fraction_bits) & ((1 << f.exponent_bits) - 1);
  const int fraction = bits & ((1 << f.fraction_bits) - 1);
  long double magnitude;
  if (exponent == (1 << f.exponent_bits) - 1) {
    magnitude =
        fraction == 0 ? std::numeric_limits<long double>::infinity() : std::numeric_limits<long double>::quiet_NaN();
  } else if (exponent == 0) {
    // Subnormals have no implicit leading bit and share the exponent of the smallest normal, hence
    // 1 - bias. Binary16 code 1 becomes 1 * 2^(1 - 15 - 10) = 2^-24.
    magnitude = std::ldexp((long double)fraction, 1 - f.bias() - f.fraction_bits);
  } else {
    magnitude = std::ldexp((long double)(fraction + (1 << f.fraction_bits)), exponent - f.bias() - f.fraction_bits);
  }
  // Negating the magnitude keeps the sign of zero, so 0x8000 yields -0.0, which the sign checks
  // and Ladder::round depend on.
  return (bits & f.sign()) != 0 ? -magnitude : magnitude;
}

enum class Direction { kNearestEven, kTowardZero, kDown, kUp };

/// Values of the non-negative encodings 0 ... infinity in increasing order, the
/// infinity encoding standing for 2^(emax + 1), the value it would have with an
/// unbounded exponent (so that 65520 lies halfway between 65504 and it).
class Ladder {
 public:
  // The index into values_ is the encoding itself. This works because non-negative encodings, read
  // as integers, increase with the values they stand for, across the step from subnormal to normal
  // as well.
  explicit Ladder(const Format& f) : format_(f) {
    for (std::uint32_t code = 0; code < f.infinity(); ++code) values_.push_back(value_of(f, std::uint16_t(code)));
    // The last entry sits at index infinity(): 2^16 = 65536 for binary16. It gives the top
    // interval an upper end, so value(code + 1) is valid for the largest finite code.
    values_.push_back(std::ldexp(1.0L, f.bias() + 1));
  }
  const Format& format() const { return format_; }
  std::uint16_t infinity_code() const { return format_.infinity(); }
  long double value(std::uint32_t code) const { return values_[code]; }

  /// x rounded to the format in the given direction.
  std::uint16_t round(long double x, Direction direction = Direction::kNearestEven) const {
    // Every NaN, whatever its sign or payload, is expected to become the one canonical NaN.
    if (std::isnan(x)) return format_.canonical_nan();
    // signbit also sees the sign of -0.0, which a comparison with zero would miss. The search then
    // works on the magnitude alone, and the sign matters again only for the two directions that
    // depend on it.
    const bool negative = std::signbit(x);
    const std::uint16_t sign = negative ? format_.sign() : 0;
    const long double a = std::fabs(x);
    // An infinite input stays infinite in all four directions. It has to leave before the overflow
    // handling below, where a finite value too large for the format rounds toward zero to the
    // largest finite encoding.
    if (std::isinf(a)) return sign | format_.infinity();
    // lower = the largest code whose value does not exceed a.
    std::uint32_t lower = 0;
    // From here the search keeps values_[lower] <= a < values_[upper]. Code 0 qualifies as the
    // first lower because a is never negative, and the branch below takes out values at or above
    // the top entry.
    std::uint32_t upper = infinity_code();
    if (a >= values_[upper]) {
      lower = upper;
    } else {
      while (upper - lower > 1) {
        const std::uint32_t middle = (lower + upper) / 2;
        (values_[middle] <= a ? lower : upper) = middle;
      }
    }
    // A value the format holds exactly is the same in every direction. The top entry is excluded:
    // a finite 65536 equals it, yet binary16 cannot represent that number, so it still has to be
    // treated as overflow.
    if (lower != infinity_code() && values_[lower] == a) return std::uint16_t(sign | lower);
    // The two candidates around a. Past the top entry they are the largest finite code and
    // infinity: 70000 in binary16 gives 0x7BFF toward zero and 0x7C00 away from it.
    const std::uint32_t toward_zero = lower == infinity_code() ? lower - 1 : lower;
    const std::uint32_t away = lower == infinity_code() ? lower : lower + 1;
    std::uint32_t code = 0;
    switch (direction) {
      case Direction::kNearestEven: {
        // Values from 2^(emax + 1) upward are beyond the last midpoint, so nearest rounding gives
        // infinity. There is also no entry at lower + 1 to measure against.
        if (lower == infinity_code()) {
          code = lower;
          break;
        }
        // Both differences are exact: consecutive values differ by at most a factor of 2.
        const long double below = a - values_[lower];
        const long double above = values_[lower + 1] - a;
        // An even code has a zero last fraction bit, so a tie goes to the even one of the two. For
        // 65520 both distances are 16 and lower is 0x7BFF, which is odd, so the result is 0x7C00,
        // infinity. For 2049 the lower code, that of 2048, is even and stays.
        code = below < above ? lower : above < below ? lower + 1 : (lower % 2 == 0 ? lower : lower + 1);
        break;
      }
      case Direction::kTowardZero:
        code = toward_zero;
        break;
      case Direction::kDown:
        // For a negative number, down means a larger magnitude, so the candidates change roles.
        // Rounding up below is the mirror image: -65520 goes to -65504 there and to -infinity
        // here.
        code = negative ? away : toward_zero;
        break;
      case Direction::kUp:
        code = negative ? toward_zero : away;
        break;
    }
    return std::uint16_t(sign | code);
  }

 private:
  Format format_;
  std::vector<long double> values_;
};

// Each table is built once, on the first call that reaches it, and lives until the program ends,
// so callers may keep the reference. The choice looks only at the exponent width: any format
// without five exponent bits gets the bfloat16 table.
const Ladder& ladder_of(const Format& f) {
  static const Ladder binary16(kBinary16);
  static const Ladder bfloat16(kBFloat16);
  return f.exponent_bits == kBinary16.exponent_bits ? binary16 : bfloat16;
}

/// a * b + c of three finite values, exact, then rounded to odd at 64 bits so
/// that the long double result rounds to the format exactly as the exact value.
long double exact_fma(const Format& f, std::uint16_t a, std::uint16_t b, std::uint16_t c) {
  const long double va = value_of(f, a), vb = value_of(f, b), vc = value_of(f, c);
  // Products of two formats' values are exact in long double; with a zero term
  // (or a NaN or infinity) the sum is exact too.
  if (!std::isfinite(va) || !std::isfinite(vb) || !std::isfinite(vc) || va == 0 || vb == 0 || vc == 0) {
    // Long double arithmetic also supplies the special results here: NaN for infinity times zero
    // or for infinities that cancel, and the correct sign when the terms are zeros.
    return va * vb + vc;
  }
  // Writes a finite encoding as a signed integer times 2^exponent. Binary16 1.0 becomes 1024 with
  // exponent 15 - 15 - 10 = -10. A subnormal takes exponent field 1 and no implicit bit, matching
  // value_of.
  const auto decompose = [&](std::uint16_t bits, int& exponent) {
    const int field = (bits >> f.fraction_bits) & ((1 << f.exponent_bits) - 1);
    const __int128 fraction = bits & ((1 << f.fraction_bits) - 1);
    exponent = (field == 0 ? 1 : field) - f.bias() - f.fraction_bits;
    const __int128 significand = field == 0 ? fraction : fraction + (__int128(1) << f.fraction_bits);
    return (bits & f.sign()) != 0 ? -significand : significand;
  };
  int ea, eb, ec;
  // The product of two significands of at most 11 bits has at most 22 bits. The two calls write
  // different exponent variables, so the order in which they are evaluated does not matter.
  const __int128 product = decompose(a, ea) * decompose(b, eb);
  const int ep = ea + eb;
  __int128 addend = decompose(c, ec);
  // Align to the smaller exponent; a term far below the other only contributes
  // its sign, far below the 64th bit of the sum.
  __int128 high = product, low = addend;
  int high_exponent = ep, low_exponent = ec;
  // high is the term with the larger exponent, which need not be the one with the larger
  // magnitude.
  if (low_exponent > high_exponent) {
    std::swap(high, low);
    std::swap(high_exponent, low_exponent);
  }
  __int128 sum;
  int exponent;
  // 90 is small enough that a 22-bit significand shifted that far takes 112 bits, leaving room for
  // the addition in a signed 128-bit integer. Up to this distance the sum is fully exact.
  if (high_exponent - low_exponent <= 90) {
    sum = high * (__int128(1) << (high_exponent - low_exponent)) + low;
    exponent = low_exponent;
  } else {
    // In units of 2^(high_exponent - 90) the low term is below 2^21, while the sum has at least 90
    // bits, of which the upper 64 are kept. The low term therefore lies wholly within the dropped
    // bits, and 1 or -1 stands in for it. Zero terms returned earlier, so low is either positive
    // or negative here.
    sum = high * (__int128(1) << 90) + (low > 0 ? 1 : -1);
    exponent = high_exponent - 90;
  }
  // Both terms are nonzero here, so a zero sum is an exact cancellation such as 1 * 1 - 1, for
  // which rounding to nearest gives +0.
  if (sum == 0) return 0.0L;
  unsigned __int128 magnitude = sum < 0 ? -(unsigned __int128)sum : (unsigned __int128)sum;
  const auto high_word = std::uint64_t(magnitude >> 64);
  // bit_width is applied to one 64-bit half at a time: the upper half decides the length unless it
  // is zero.
  const int length = high_word != 0 ? 64 + std::bit_width(high_word) : std::bit_width(std::uint64_t(magnitude));
  if (length > 64) {
    const int dropped = length - 64;
    // If any dropped bit was set, the last kept bit is forced to 1. For 2^90 + 1 the length is 91,
    // 27 bits go, and 2^63 becomes 2^63 + 1. Without this the value would look like exactly 2^90,
    // and a sum just off a midpoint of the format would be taken for a tie.
    const bool sticky = (magnitude & ((((unsigned __int128)1) << dropped) - 1)) != 0;
    magnitude = (magnitude >> dropped) | (sticky ? 1 : 0);
    exponent += dropped;
  }
  // At most 64 bits remain, which an x87 long double holds without rounding, and ldexp only moves
  // the exponent.
  const long double result = std::ldexp((long double)(std::uint64_t)magnitude, exponent);
  return sum < 0 ? -result : result;
}

// ---------------------------------------------------------------------------
// The two types under test.

struct HalfTypes {
  using Scalar = __half;
  using Pair = __half2;
  using PairRaw = __half2_raw;
  static constexpr const Format& format = kBinary16;
  static Scalar from_bits(std::uint16_t b) { return __ushort_as_half(b); }
  static std::uint16_t bits(Scalar s) { return __half_as_ushort(s); }
  static float to_float(Scalar s) { return __half2float(s); }
  static Scalar from_float(float x) { return __float2half_rn(x); }
  static Scalar from_float(float x, Direction d) {
    switch (d) {
      case Direction::kTowardZero:
        return __float2half_rz(x);
      case Direction::kDown:
        return __float2half_rd(x);
      case Direction::kUp:
        return __float2half_ru(x);
      default:
        return __float2half(x);
    }
  }
  static Scalar from_double(double x) { return __double2half(x); }
  // The portable functions work on raw bits instead of the scalar type. The conversion tests run
  // them beside the intrinsics on the same inputs.
  static std::uint16_t portable_from_float(float x) { return cpu_device::float_to_half_bits(x); }
  static float portable_to_float(std::uint16_t b) { return cpu_device::half_bits_to_float(b); }
  static Pair pair(Scalar low, Scalar high) { return __halves2half2(low, high); }
  static Pair pair_from_floats(float low, float high) { return __floats2half2_rn(low, high); }
  static Pair pair_from_float2(float2 f) { return __float22half2_rn(f); }
  static Pair pair_from_float(float f) { return __float2half2_rn(f); }
  static float2 pair_to_float2(Pair p) { return __half22float2(p); }
  static Scalar low(Pair p) { return __low2half(p); }
  static Scalar high(Pair p) { return __high2half(p); }
  static Pair both(Scalar s) { return __half2half2(s); }
  static Pair lows(Pair a, Pair b) { return __lows2half2(a, b); }
  static Pair highs(Pair a, Pair b) { return __highs2half2(a, b); }
  static Pair low_twice(Pair p) { return __low2half2(p); }
  static Pair high_twice(Pair p) { return __high2half2(p); }
};

// Offers the same member names as HalfTypes, so each typed test is written once and compiled for
// both. A member that a typed test uses must exist in both structs with matching signatures.
struct BFloat16Types {
  using Scalar = __nv_bfloat16;
  using Pair = __nv_bfloat162;
  using PairRaw = __nv_bfloat162_raw;
  static constexpr const Format& format = kBFloat16;
  static Scalar from_bits(std::uint16_t b) { return __ushort_as_bfloat16(b); }
  static std::uint16_t bits(Scalar s) { return __bfloat16_as_ushort(s); }
  static float to_float(Scalar s) { return __bfloat162float(s); }
  static Scalar from_float(float x) { return __float2bfloat16_rn(x); }
  static Scalar from_float(float x, Direction d) {
    switch (d) {
      case Direction::kTowardZero:
        return __float2bfloat16_rz(x);
      case Direction::kDown:
        return __float2bfloat16_rd(x);
      case Direction::kUp:
        return __float2bfloat16_ru(x);
      default:
        return __float2bfloat16(x);
    }
  }
  static Scalar from_double(double x) { return __double2bfloat16(x); }
  static std::uint16_t portable_from_float(float x) { return cpu_device::float_to_bfloat16_bits(x); }
  static float portable_to_float(std::uint16_t b) { return cpu_device::bfloat16_bits_to_float(b); }
  static Pair pair(Scalar low, Scalar high) { return __halves2bfloat162(low, high); }
  static Pair pair_from_floats(float low, float high) { return __floats2bfloat162_rn(low, high); }
  static Pair pair_from_float2(float2 f) { return __float22bfloat162_rn(f); }
  static Pair pair_from_float(float f) { return __float2bfloat162_rn(f); }
  static float2 pair_to_float2(Pair p) { return __bfloat1622float2(p); }
  static Scalar low(Pair p) { return __low2bfloat16(p); }
  static Scalar high(Pair p) { return __high2bfloat16(p); }
  static Pair both(Scalar s) { return __bfloat162bfloat162(s); }
  static Pair lows(Pair a, Pair b) { return __lows2bfloat162(a, b); }
  static Pair highs(Pair a, Pair b) { return __highs2bfloat162(a, b); }
  static Pair low_twice(Pair p) { return __low2bfloat162(p); }
  static Pair high_twice(Pair p) { return __high2bfloat162(p); }
};

// Typed tests are templates deriving from this fixture, so they reach its helpers through this->
// and its types through TestFixture. All helpers are static and hold no state between calls.
template <class Types>
class SixteenBitTest : public ::testing::Test {
 protected:
  using T = Types;
  using Scalar = typename Types::Scalar;
  using Pair = typename Types::Pair;

  static const Format& format() { return Types::format; }
  static const Ladder& ladder() { return ladder_of(Types::format); }
  static long double value(std::uint16_t b) { return value_of(Types::format, b); }
  static Scalar make(std::uint16_t b) { return Types::from_bits(b); }
  static std::uint16_t bits(Scalar s) { return Types::bits(s); }

  /// Encodings every operation must handle: zeros, subnormals, the normal
  /// boundaries, one, the largest finite values, infinities and NaNs.
  static std::vector<std::uint16_t> special_codes() {
    const Format& f = format();
    const std::uint16_t smallest_normal = std::uint16_t(1u << f.fraction_bits);
    // The exponent field equals the bias and the fraction is zero, giving 0x3C00 for binary16 and
    // 0x3F80 for bfloat16.
    const std::uint16_t one = std::uint16_t(f.bias() << f.fraction_bits);
    std::vector<std::uint16_t> codes = {0,
                                        1,
                                        2,
                                        3,
                                        std::uint16_t(smallest_normal - 1),
                                        smallest_normal,
                                        std::uint16_t(smallest_normal + 1),
                                        std::uint16_t(one - 1),
                                        one,
                                        std::uint16_t(one + 1),
                                        std::uint16_t(one + (1u << f.fraction_bits)),  // 2
                                        std::uint16_t(f.infinity() - 2),
                                        std::uint16_t(f.infinity() - 1),
                                        f.infinity(),
                                        std::uint16_t(f.infinity() + 1),  // signalling NaN
                                        f.canonical_nan()};
    // The count is taken before the loop appends to the same vector. The 16 positive codes become
    // 32, including -0, negative infinity and NaNs with the sign set.
    const std::size_t positive = codes.size();
    for (std::size_t i = 0; i < positive; ++i) codes.push_back(std::uint16_t(codes[i] | f.sign()));
    return codes;
  }

  /// special_codes() against each other, then uniformly random encodings.
  static std::vector<std::pair<std::uint16_t, std::uint16_t>> operand_pairs(std::size_t random_count) {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs;
    const auto specials = special_codes();
    for (std::uint16_t a : specials) {
      for (std::uint16_t b : specials) pairs.emplace_back(a, b);
    }
    // The 32 special codes give 1024 ordered pairs ahead of the random ones. The fixed seed
    // repeats the same sequence on each run, so a failure can be reproduced.
    std::mt19937 random(12345);
    for (std::size_t i = 0; i < random_count; ++i) pairs.emplace_back(std::uint16_t(random()), std::uint16_t(random()));
    return pairs;
  }

  /// Floats at and around every value and every midpoint between consecutive
  /// values of the format (both signs), plus random bit patterns.
  static std::vector<float> float_samples() {
    const Ladder& l = ladder();
    std::vector<float> samples;
    const auto around = [&](long double exact, int reach) {
      // Stepping the bit pattern by one moves to the neighbouring float, which is the closest a
      // float can come to a boundary without lying on it. Around zero the step to -1 wraps to
      // 0xFFFFFFFF, a NaN, which is a valid sample too.
      const std::uint32_t center = std::bit_cast<std::uint32_t>(static_cast<float>(exact));
      for (int k = -reach; k <= reach; ++k) {
        const std::uint32_t u = center + std::uint32_t(k);
        samples.push_back(std::bit_cast<float>(u));
        samples.push_back(std::bit_cast<float>(u ^ 0x80000000u));
      }
    };
    // The loop stops before the infinity code, but value(code + 1) still reads the ladder's top
    // entry. The overflow midpoint, 65520 for binary16, is therefore sampled as well.
    for (std::uint32_t code = 0; code < l.infinity_code(); ++code) {
      around(l.value(code), 1);
      around((l.value(code) + l.value(code + 1)) / 2, 2);  // a float: one bit more than the format
    }
    std::mt19937 random(777);
    // Raw bit patterns rather than random numbers spread the samples over all exponents, and NaNs
    // and subnormals turn up among them.
    for (int i = 0; i < (1 << 20); ++i) samples.push_back(std::bit_cast<float>(std::uint32_t(random())));
    return samples;
  }

  /// Whether actual is the exact value rounded once (NaN: the canonical NaN).
  static ::testing::AssertionResult is_rounded(std::uint16_t actual, long double exact) {
    // Encodings are compared, not values, so a wrong zero sign or a non-canonical NaN fails. The
    // message prints the exact value as a double, which can hide the last bits of what was
    // compared.
    const std::uint16_t expected = ladder().round(exact);
    if (actual == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got 0x" << std::hex << actual << ", expected 0x" << expected
                                         << " (exact value " << std::hexfloat << double(exact) << ")";
  }
  static ::testing::AssertionResult is_one_or_zero(std::uint16_t actual, bool truth) {
    const std::uint16_t expected = truth ? std::uint16_t(format().bias() << format().fraction_bits) : 0;
    if (actual == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got 0x" << std::hex << actual << ", expected 0x" << expected;
  }
};

using BothTypes = ::testing::Types<HalfTypes, BFloat16Types>;

class TypeNames {
 public:
  template <class T>
  static std::string GetName(int) {
    // The returned text becomes part of the test's full name, in place of the index that gtest
    // would use.
    return std::is_same_v<T, HalfTypes> ? "Half" : "BFloat16";
  }
};
TYPED_TEST_SUITE(SixteenBitTest, BothTypes, TypeNames);

// ---------------------------------------------------------------------------
// Conversions. Each loop stops at its first failing case.

TYPED_TEST(SixteenBitTest, EveryEncodingWidensExactlyAndNarrowsBack) {
  using T = typename TestFixture::T;
  in_each_float_mode([&] {
    // The counter is wider than 16 bits, since a uint16_t could never exceed 0xFFFF and the loop
    // would not end.
    for (std::uint32_t code = 0; code <= 0xFFFF; ++code) {
      const std::uint16_t b = std::uint16_t(code);
      const long double exact = this->value(b);
      const float wide = T::to_float(this->make(b));
      const float portable = T::portable_to_float(b);
      if (std::isnan(exact)) {
        EXPECT_TRUE(std::isnan(wide) && std::isnan(portable)) << std::hex << code;
        // A NaN only has to stay a NaN on the way back, because its original payload need not
        // survive the round trip.
        EXPECT_TRUE(__hisnan(T::from_float(wide))) << std::hex << code;
      } else {
        EXPECT_EQ((long double)wide, exact) << std::hex << code;
        // +0 and -0 compare equal, so the sign needs its own check.
        EXPECT_EQ(std::signbit(wide), std::signbit(exact)) << std::hex << code;
        // Comparing bits keeps the flush mode out of it: with subnormal operands read as zero, two
        // different float subnormals would compare equal.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(portable), std::bit_cast<std::uint32_t>(wide)) << std::hex << code;
        EXPECT_EQ(this->bits(T::from_float(wide)), b) << std::hex << code;
      }
      // HasFailure covers the whole test so far. After a failure in the first mode, the second
      // mode therefore stops after its first case.
      if (::testing::Test::HasFailure()) return;
    }
  });
}

TEST(HalfConversion, NaNsWidenToTheCanonicalFloatNaN) {
  in_each_float_mode([] {
    // Sign and payload are both discarded: 0xFC01 is negative and has only its lowest fraction bit
    // set, yet it widens to the positive 0x7FFFFFFF. bfloat16 behaves differently and keeps them.
    for (std::uint16_t nan : {0x7C01, 0x7E00, 0x7FFF, 0xFC01, 0xFFFF}) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(__half2float(__ushort_as_half(nan))), 0x7FFFFFFFu) << std::hex << nan;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(cpu_device::half_bits_to_float(nan)), 0x7FFFFFFFu) << std::hex << nan;
    }
  });
}

TYPED_TEST(SixteenBitTest, FloatsRoundToNearestEven) {
  using T = typename TestFixture::T;
  // The samples are built before any mode is set, so both modes see the same floats.
  const auto samples = this->float_samples();
  in_each_float_mode([&] {
    for (float x : samples) {
      // x widens to long double for the reference. On x87 this conversion keeps a float subnormal
      // even while the flush mode is on, so the expected code does not depend on the mode.
      EXPECT_TRUE(this->is_rounded(this->bits(T::from_float(x)), x)) << std::hexfloat << x;
      EXPECT_TRUE(this->is_rounded(T::portable_from_float(x), x)) << "portable path, " << std::hexfloat << x;
      if (::testing::Test::HasFailure()) return;
    }
  });
}

TYPED_TEST(SixteenBitTest, FloatsRoundInTheDirectedModes) {
  using T = typename TestFixture::T;
  const auto samples = this->float_samples();
  in_each_float_mode([&] {
    for (Direction d : {Direction::kTowardZero, Direction::kDown, Direction::kUp}) {
      for (float x : samples) {
        // The directions differ most at overflow: for 65520 in binary16, toward zero and down give
        // 0x7BFF while up gives 0x7C00.
        EXPECT_EQ(this->bits(T::from_float(x, d)), this->ladder().round(x, d))
            << "direction " << int(d) << ", " << std::hexfloat << x;
        if (::testing::Test::HasFailure()) return;
      }
    }
  });
}

TYPED_TEST(SixteenBitTest, DoublesAndIntegersRoundOnce) {
  using T = typename TestFixture::T;
  using Scalar = typename TestFixture::Scalar;
  const Ladder& l = this->ladder();
  // Doubles just off every midpoint, by less than a float could hold: rounding
  // through float first would land on the midpoint and round to even.
  std::vector<double> doubles = {0x1p-1074, -0x1p-1074};  // double subnormals round to zero
  for (std::uint32_t code = 0; code < l.infinity_code(); ++code) {
    // Example for binary16: 1 + 2^-11 is midway between 0x3C00 and 0x3C01. One double step above
    // it must round to 0x3C01, but a detour through float drops that step and the tie goes to
    // 0x3C00.
    const auto midpoint = std::bit_cast<std::uint64_t>(double((l.value(code) + l.value(code + 1)) / 2));
    // A normal float step spans 2^29 double steps, so an offset of 2^20 still disappears in a
    // conversion to float.
    for (std::uint64_t offset : {1ull, 1ull << 20}) {
      doubles.push_back(std::bit_cast<double>(midpoint + offset));
      doubles.push_back(std::bit_cast<double>(midpoint - offset));
    }
  }
  std::mt19937_64 random(99);
  for (int i = 0; i < 100000; ++i) doubles.push_back(std::bit_cast<double>(random()));
  // Integers, among them one whose last set bit lies beyond a double's 53.
  const std::vector<long long> integers = {0,
                                           1,
                                           -1,
                                           2049,
                                           2051,
                                           65504,
                                           65519,
                                           65520,
                                           -65520,
                                           257,
                                           259,
                                           (1ll << 62) + (1ll << 54) + 1,
                                           std::numeric_limits<long long>::min(),
                                           std::numeric_limits<long long>::max()};
  in_each_float_mode([&] {
    for (double x : doubles) {
      EXPECT_TRUE(this->is_rounded(this->bits(T::from_double(x)), x)) << std::hexfloat << x;
      if (::testing::Test::HasFailure()) return;
    }
    for (long long i : integers) {
      // A negative i wraps modulo 2^64: -1 becomes 2^64 - 1, which overflows binary16 to infinity
      // and rounds to 2^64 in bfloat16.
      const auto u = static_cast<unsigned long long>(i);
      // The remainder lies within 99999 of zero and so fits an int, which brings in the int
      // constructor. It can still overflow binary16: the largest long long leaves 75807.
      const int small = int(i % 100000);
      // A 64-bit significand holds every long long and unsigned long long exactly. For 2^62 + 2^54
      // + 1 in bfloat16 the steps are 2^55 apart, so the final 1 lifts the value over the
      // midpoint. A double would lose that 1 and the tie would fall back to 2^62.
      EXPECT_TRUE(this->is_rounded(this->bits(Scalar(i)), (long double)i)) << i;
      EXPECT_TRUE(this->is_rounded(this->bits(Scalar(u)), (long double)u)) << u;
      EXPECT_TRUE(this->is_rounded(this->bits(Scalar(small)), (long double)small)) << small;
    }
  });
}

TEST(HalfConversion, EdgeCases) {
  struct Case {
    float input;
    std::uint16_t expected;
  };
  // The rows pair ties with their neighbours. 2^-25 is half the smallest subnormal and ties to
  // zero, while the next float above it gives 1. 0x1.ffcp-15 is 1023.5 * 2^-24, a tie that carries
  // from the last subnormal 0x03FF into the smallest normal 0x0400.
  const Case cases[] = {
      {65504.0f, 0x7BFF},
      {65519.99f, 0x7BFF},
      {65520.0f, 0x7C00},
      {-65520.0f, 0xFC00},
      {0x1p-24f, 0x0001},
      {0x1p-25f, 0x0000},
      {0x1.000002p-25f, 0x0001},
      {0x1.8p-24f, 0x0002},
      {0x1.ff8p-15f, 0x03FF},
      {0x1.ffcp-15f, 0x0400},
      {0x1p-14f, 0x0400},
      {1.0f + 0x1p-11f, 0x3C00},
      {1.0f + 0x3p-11f, 0x3C02},
      {-0.0f, 0x8000},
      {0x1p-149f, 0x0000},
      {-0x1p-149f, 0x8000},
      {INFINITY, 0x7C00},
      {NAN, 0x7FFF},
      {-NAN, 0x7FFF},
  };
  in_each_float_mode([&] {
    for (const Case& c : cases) {
      EXPECT_EQ(__half_as_ushort(__float2half(c.input)), c.expected) << std::hexfloat << c.input;
      // The constructor from float has to agree with the intrinsic on the same table.
      EXPECT_EQ(__half_as_ushort(__half(c.input)), c.expected) << std::hexfloat << c.input;
    }
  });
}

TEST(BFloat16Conversion, EdgeCases) {
  struct Case {
    std::uint32_t input_bits;
    std::uint16_t expected;
  };
  // Inputs are bit patterns because several are float subnormals or NaNs with a particular
  // payload. A bfloat16 is the upper half of a float, so a lower half of 0x8000 is a tie:
  // 0x3F808000 stays at the even 0x3F80, while 0x3F818000 goes up to the even 0x3F82.
  const Case cases[] = {
      {0x00010000, 0x0001},  // the smallest bfloat16 subnormal, a float subnormal
      {0x00008000, 0x0000},  // half of it: a tie, to even zero
      {0x00008001, 0x0001}, {0x00018000, 0x0002}, {0x80018000, 0x8002},
      {0x00000001, 0x0000}, {0x007FFFFF, 0x0080},  // the largest float subnormal rounds to the smallest normal
      {0x3F808000, 0x3F80},                        // 1 + 2^-8: a tie, to even
      {0x3F818000, 0x3F82}, {0x7F7F7FFF, 0x7F7F}, {0x7F7FFFFF, 0x7F80},  // beyond the largest bfloat16: infinity
      {0x7F800000, 0x7F80}, {0x7FC00001, 0x7FFF}, {0xFF800001, 0x7FFF},
  };
  in_each_float_mode([&] {
    for (const Case& c : cases) {
      const float input = std::bit_cast<float>(c.input_bits);
      EXPECT_EQ(__bfloat16_as_ushort(__float2bfloat16(input)), c.expected) << std::hex << c.input_bits;
    }
    // Widening is the 16-bit shift, subnormals and NaN payloads included.
    for (std::uint16_t b : {0x0001, 0x807F, 0x7F81, 0xFFC1}) {
      // The bits are compared because a NaN never equals itself as a float, and here its payload
      // has to arrive unchanged.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(__bfloat162float(__ushort_as_bfloat16(b))), std::uint32_t(b) << 16);
    }
  });
}

TYPED_TEST(SixteenBitTest, PairLanesKeepTheirPlaces) {
  using T = typename TestFixture::T;
  using Pair = typename TestFixture::Pair;
  using Lanes = std::pair<std::uint16_t, std::uint16_t>;
  // Lanes are read as raw codes from x and y directly, independently of the low and high accessors
  // under test.
  const auto lanes = [&](Pair p) { return Lanes(this->bits(p.x), this->bits(p.y)); };
  const auto encoded = [&](float low, float high) {
    return Lanes(this->bits(T::from_float(low)), this->bits(T::from_float(high)));
  };
  // Four different codes make a swapped or duplicated lane visible. All are normal finite numbers
  // in both formats, so the float comparisons below meet neither NaNs nor subnormals.
  const auto a = this->make(0x1111), b = this->make(0x2222), c = this->make(0x3333), d = this->make(0x4444);
  const Pair ab = T::pair(a, b), cd = T::pair(c, d);
  EXPECT_EQ(lanes(ab), Lanes(0x1111, 0x2222));
  EXPECT_EQ(this->bits(T::low(ab)), 0x1111);
  EXPECT_EQ(this->bits(T::high(ab)), 0x2222);
  EXPECT_EQ(lanes(__lowhigh2highlow(ab)), Lanes(0x2222, 0x1111));
  EXPECT_EQ(lanes(T::lows(ab, cd)), Lanes(0x1111, 0x3333));
  EXPECT_EQ(lanes(T::highs(ab, cd)), Lanes(0x2222, 0x4444));
  EXPECT_EQ(lanes(T::low_twice(ab)), Lanes(0x1111, 0x1111));
  EXPECT_EQ(lanes(T::high_twice(ab)), Lanes(0x2222, 0x2222));
  EXPECT_EQ(lanes(T::both(c)), Lanes(0x3333, 0x3333));
  EXPECT_EQ(__low2float(ab), T::to_float(a));
  EXPECT_EQ(__high2float(ab), T::to_float(b));
  const float2 wide = T::pair_to_float2(ab);
  EXPECT_EQ(wide.x, T::to_float(a));
  EXPECT_EQ(wide.y, T::to_float(b));
  EXPECT_EQ(lanes(T::pair_from_floats(1.0f, -2.0f)), encoded(1.0f, -2.0f));
  EXPECT_EQ(lanes(T::pair_from_float2(float2{3.0f, 0.5f})), encoded(3.0f, 0.5f));
  EXPECT_EQ(lanes(T::pair_from_float(7.0f)), encoded(7.0f, 7.0f));
  // The typed pair goes to its raw struct and back, and both directions must keep x as the low
  // lane and y as the high lane.
  const auto raw = static_cast<typename T::PairRaw>(ab);
  EXPECT_EQ(Lanes(raw.x, raw.y), Lanes(0x1111, 0x2222));
  EXPECT_EQ(lanes(Pair(raw)), Lanes(0x1111, 0x2222));
}

// ---------------------------------------------------------------------------
// Arithmetic. The paired forms are checked lane by lane, their high lanes on
// other operands than their low lanes.

TYPED_TEST(SixteenBitTest, ArithmeticRoundsEachOperationOnce) {
  using Pair = typename TestFixture::Pair;
  const std::uint16_t sign = this->format().sign();
  const auto pairs = this->operand_pairs(300000);
  in_each_float_mode([&] {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const auto [a, b] = pairs[i];
      // 7919 is prime and does not divide the number of pairs, so the index visits every pair
      // exactly once in another order. The high lanes thus see the full operand set too. The list
      // size must stay free of that factor to keep this.
      const auto [c, d] = pairs[(i * 7919 + 1) % pairs.size()];
      const auto x = this->make(a), y = this->make(b);
      const long double va = this->value(a), vb = this->value(b), vc = this->value(c), vd = this->value(d);
      const Pair p = Pair(x, this->make(c)), q = Pair(y, this->make(d));
      EXPECT_TRUE(this->is_rounded(this->bits(__hadd(x, y)), va + vb)) << "add " << a << ", " << b;
      EXPECT_TRUE(this->is_rounded(this->bits(__hsub(x, y)), va - vb)) << "sub " << a << ", " << b;
      EXPECT_TRUE(this->is_rounded(this->bits(__hmul(x, y)), va * vb)) << "mul " << a << ", " << b;
      // A quotient or root may already be rounded once in long double. Its 64 bits exceed twice
      // the formats' 11 or 8 bits plus two, a margin at which the second rounding gives the same
      // result as rounding the exact value once.
      EXPECT_TRUE(this->is_rounded(this->bits(__hdiv(x, y)), va / vb)) << "div " << a << ", " << b;
      EXPECT_TRUE(this->is_rounded(this->bits(hsqrt(x)), std::sqrt(va))) << "sqrt " << a;
      EXPECT_TRUE(this->is_rounded(this->bits(__hadd2(p, q).y), vc + vd)) << "add2 " << c << ", " << d;
      EXPECT_TRUE(this->is_rounded(this->bits(__hsub2(p, q).y), vc - vd)) << "sub2 " << c << ", " << d;
      EXPECT_TRUE(this->is_rounded(this->bits(__hmul2(p, q).y), vc * vd)) << "mul2 " << c << ", " << d;
      EXPECT_TRUE(this->is_rounded(this->bits(__h2div(p, q).y), vc / vd)) << "div2 " << c << ", " << d;
      EXPECT_TRUE(this->is_rounded(this->bits(h2sqrt(p).y), std::sqrt(vc))) << "sqrt2 " << c;
      // The low lane is held to the scalar result, which was compared with the reference above for
      // the same operands.
      EXPECT_EQ(this->bits(__hadd2(p, q).x), this->bits(__hadd(x, y)));
      EXPECT_EQ(this->bits(__hmul2(p, q).x), this->bits(__hmul(x, y)));
      // Operators are the intrinsics.
      EXPECT_EQ(this->bits(x + y), this->bits(__hadd(x, y)));
      EXPECT_EQ(this->bits(x / y), this->bits(__hdiv(x, y)));
      EXPECT_EQ(this->bits((p - q).y), this->bits(__hsub2(p, q).y));
      EXPECT_EQ(this->bits((p * q).y), this->bits(__hmul2(p, q).y));
      // Negation and absolute value change only the sign bit, NaNs included.
      EXPECT_EQ(this->bits(__hneg(x)), a ^ sign);
      EXPECT_EQ(this->bits(-x), a ^ sign);
      EXPECT_EQ(this->bits(__habs(x)), a & ~sign);
      EXPECT_EQ(this->bits(__hneg2(p).y), c ^ sign);
      EXPECT_EQ(this->bits(__habs2(p).y), c & ~sign);
      if (::testing::Test::HasFailure()) return;
    }
  });
}

TYPED_TEST(SixteenBitTest, FusedMultiplyAddRoundsOnce) {
  using Pair = typename TestFixture::Pair;
  const Format& f = this->format();
  const std::uint16_t one = std::uint16_t(f.bias() << f.fraction_bits);
  const std::uint16_t fraction_mask = std::uint16_t((1u << f.fraction_bits) - 1);
  // Adding offset steps of 2^fraction_bits to the code of 1.0 changes only its exponent field:
  // offset 1 turns 0x3C00 into 0x4000, which is 2.0. The lowest offset used for binary16, -15,
  // brings the field to 0, so that code is a subnormal or zero but still a valid encoding.
  const auto with_exponent = [&](int offset, std::uint32_t fraction) {
    return std::uint16_t((one + offset * (1 << f.fraction_bits)) | (fraction & fraction_mask));
  };
  std::vector<std::array<std::uint16_t, 3>> triples;
  std::mt19937 random(4242);
  // Every significand of a times a spread of b, plus an addend either so tiny
  // that a wide sum loses it (only its sign then decides a product that lies
  // on a midpoint) or small enough to carry the product across a midpoint.
  for (std::uint32_t fraction = 0; fraction <= fraction_mask; ++fraction) {
    // Each fraction yields 24 pairs of triples, so binary16 contributes 49152 triples and bfloat16
    // 6144.
    for (int k = 0; k < 24; ++k) {
      const std::uint16_t a = std::uint16_t(one | fraction);
      const std::uint16_t b = with_exponent(int(random() % 7) - 3, random());
      const std::uint16_t sign = (random() & 1) != 0 ? f.sign() : 0;
      // Codes 1 to 3 are the smallest subnormals. In bfloat16 they lie more than 90 binary places
      // below the product's unit, which sends exact_fma into its branch for distant terms.
      const std::uint16_t tiny = std::uint16_t(1 + random() % 3);
      const std::uint16_t small = with_exponent(-(f.fraction_bits + 2 + int(random() % 4)), random());
      triples.push_back({a, b, std::uint16_t(tiny | sign)});
      triples.push_back({a, b, std::uint16_t(small | sign)});
    }
  }
  // Special values against each other, then uniformly random encodings.
  for (auto [a, b] : this->operand_pairs(0)) {
    // These addends meet all special pairs, which produces infinity times zero, infinities of
    // opposite sign, and exact cancellation such as 1 * 1 - 1.
    for (std::uint16_t c :
         {std::uint16_t(0), f.sign(), one, std::uint16_t(one | f.sign()), f.infinity(), std::uint16_t(1)}) {
      triples.push_back({a, b, c});
    }
  }
  for (int i = 0; i < 300000; ++i) {
    triples.push_back({std::uint16_t(random()), std::uint16_t(random()), std::uint16_t(random())});
  }

  in_each_float_mode([&] {
    for (std::size_t i = 0; i < triples.size(); ++i) {
      const auto [a, b, c] = triples[i];
      // The high lanes take another triple, picked by a prime stride, so a lane mix-up is unlikely
      // to go unnoticed.
      const auto [d, e, g] = triples[(i * 104729 + 3) % triples.size()];
      const auto x = this->make(a), y = this->make(b), z = this->make(c);
      EXPECT_TRUE(this->is_rounded(this->bits(__hfma(x, y, z)), exact_fma(f, a, b, c)))
          << "fma " << a << ", " << b << ", " << c;
      const Pair lanes = __hfma2(Pair(x, this->make(d)), Pair(y, this->make(e)), Pair(z, this->make(g)));
      EXPECT_EQ(this->bits(lanes.x), this->bits(__hfma(x, y, z)));
      EXPECT_TRUE(this->is_rounded(this->bits(lanes.y), exact_fma(f, d, e, g)))
          << "fma2 " << d << ", " << e << ", " << g;
      if (::testing::Test::HasFailure()) return;
    }
  });
}

TYPED_TEST(SixteenBitTest, MinimumAndMaximumIgnoreOrPropagateNaNs) {
  using Pair = typename TestFixture::Pair;
  const Format& f = this->format();
  // A NaN operand is ignored (__hmin, __hmax) or wins (..._nan), a NaN result
  // is the canonical NaN, and -0 counts as below +0.
  const auto expected = [&](std::uint16_t a, std::uint16_t b, bool maximum, bool nan_wins) -> std::uint16_t {
    // NaNs are recognised from the encoding, so the signalling ones among the special codes count
    // as well.
    const bool nan_a = f.is_nan(a), nan_b = f.is_nan(b);
    if (nan_a && nan_b) return f.canonical_nan();
    if (nan_a || nan_b) return nan_wins ? f.canonical_nan() : (nan_a ? b : a);
    const long double va = this->value(a), vb = this->value(b);
    // For a = -0 and b = +0 the maximum takes b, since signbit(va) is true and equals maximum, and
    // the minimum takes a. With the operands exchanged the same test again gives +0 and -0.
    if (va == vb) return std::signbit(va) == maximum ? b : a;  // equal values differ at most in a zero's sign
    return (va > vb) == maximum ? a : b;
  };
  const auto pairs = this->operand_pairs(100000);
  in_each_float_mode([&] {
    for (const auto& [a, b] : pairs) {
      const auto x = this->make(a), y = this->make(b);
      // The low lanes hold zeros and are not examined. Only the high lanes carry the operands,
      // because the scalar calls already cover these values.
      const Pair p = Pair(this->make(0), x), q = Pair(this->make(0), y);
      EXPECT_EQ(this->bits(__hmin(x, y)), expected(a, b, false, false)) << a << ", " << b;
      EXPECT_EQ(this->bits(__hmax(x, y)), expected(a, b, true, false)) << a << ", " << b;
      EXPECT_EQ(this->bits(__hmin_nan(x, y)), expected(a, b, false, true)) << a << ", " << b;
      EXPECT_EQ(this->bits(__hmax_nan(x, y)), expected(a, b, true, true)) << a << ", " << b;
      EXPECT_EQ(this->bits(__hmin2(p, q).y), expected(a, b, false, false)) << a << ", " << b;
      EXPECT_EQ(this->bits(__hmax2(p, q).y), expected(a, b, true, false)) << a << ", " << b;
      EXPECT_EQ(this->bits(__hmin2_nan(p, q).y), expected(a, b, false, true)) << a << ", " << b;
      EXPECT_EQ(this->bits(__hmax2_nan(p, q).y), expected(a, b, true, true)) << a << ", " << b;
      if (::testing::Test::HasFailure()) return;
    }
  });
}

TYPED_TEST(SixteenBitTest, ComparisonsAreOrderedOrUnordered) {
  using Pair = typename TestFixture::Pair;
  const auto pairs = this->operand_pairs(50000);
  in_each_float_mode([&] {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const auto [a, b] = pairs[i];
      const auto [c, d] = pairs[(i * 31 + 5) % pairs.size()];
      const auto x = this->make(a), y = this->make(b);
      const long double va = this->value(a), vb = this->value(b), vc = this->value(c), vd = this->value(d);
      // The reference values carry NaNs through, and C++ comparisons with a NaN are false except
      // for !=. The u forms must be true in that case, so they need this flag.
      const bool unordered = std::isnan(va) || std::isnan(vb);
      EXPECT_EQ(__heq(x, y), va == vb) << a << ", " << b;
      // __hne is the ordered form and is false when an operand is NaN, unlike the C++ operator.
      // __hneu and the != operator below match C++ instead.
      EXPECT_EQ(__hne(x, y), !unordered && va != vb) << a << ", " << b;
      EXPECT_EQ(__hlt(x, y), va < vb) << a << ", " << b;
      EXPECT_EQ(__hle(x, y), va <= vb) << a << ", " << b;
      EXPECT_EQ(__hgt(x, y), va > vb) << a << ", " << b;
      EXPECT_EQ(__hge(x, y), va >= vb) << a << ", " << b;
      EXPECT_EQ(__hequ(x, y), unordered || va == vb) << a << ", " << b;
      EXPECT_EQ(__hneu(x, y), va != vb) << a << ", " << b;
      EXPECT_EQ(__hltu(x, y), unordered || va < vb) << a << ", " << b;
      EXPECT_EQ(__hleu(x, y), unordered || va <= vb) << a << ", " << b;
      EXPECT_EQ(__hgtu(x, y), unordered || va > vb) << a << ", " << b;
      EXPECT_EQ(__hgeu(x, y), unordered || va >= vb) << a << ", " << b;
      EXPECT_EQ(x == y, va == vb) << a << ", " << b;
      EXPECT_EQ(x != y, va != vb) << a << ", " << b;
      EXPECT_EQ(x < y, va < vb) << a << ", " << b;
      EXPECT_EQ(x >= y, va >= vb) << a << ", " << b;
      EXPECT_EQ(__hisnan(x), std::isnan(va)) << a;
      EXPECT_EQ(__hisinf(x), std::isinf(va) ? (va < 0 ? -1 : 1) : 0) << a;

      // Paired: 1.0 or 0.0 per lane; the __hb forms hold when both lanes do.
      const Pair p = Pair(x, this->make(c)), q = Pair(y, this->make(d));
      EXPECT_TRUE(this->is_one_or_zero(this->bits(__heq2(p, q).x), va == vb));
      EXPECT_TRUE(this->is_one_or_zero(this->bits(__heq2(p, q).y), vc == vd));
      // The difference is NaN if either operand is. It is also NaN for two equal infinities, but
      // those already fail vc != vd, so the expectation stays right.
      EXPECT_TRUE(this->is_one_or_zero(this->bits(__hne2(p, q).y), !std::isnan(vc - vd) && vc != vd));
      EXPECT_TRUE(this->is_one_or_zero(this->bits(__hlt2(p, q).y), vc < vd));
      EXPECT_TRUE(this->is_one_or_zero(this->bits(__hle2(p, q).y), vc <= vd));
      EXPECT_TRUE(this->is_one_or_zero(this->bits(__hgt2(p, q).y), vc > vd));
      EXPECT_TRUE(this->is_one_or_zero(this->bits(__hge2(p, q).y), vc >= vd));
      EXPECT_TRUE(this->is_one_or_zero(this->bits(__hisnan2(p).y), std::isnan(vc)));
      EXPECT_EQ(__hbeq2(p, q), va == vb && vc == vd);
      EXPECT_EQ(__hblt2(p, q), va < vb && vc < vd);
      EXPECT_EQ(__hbge2(p, q), va >= vb && vc >= vd);
      EXPECT_EQ(p == q, va == vb && vc == vd);
      // On pairs, != requires both lanes to differ, so it is not the negation of ==. When exactly
      // one lane differs, both operators return false.
      EXPECT_EQ(p != q, va != vb && vc != vd);
      EXPECT_EQ(p < q, va < vb && vc < vd);
      if (::testing::Test::HasFailure()) return;
    }
  });
}

TYPED_TEST(SixteenBitTest, WorksAsAThrustElementType) {
  using Scalar = typename TestFixture::Scalar;
  std::vector<Scalar> host;
  // The largest element is 0.37 * 999, about 370, so neither the values nor their doubled sums
  // come near overflow in either format.
  for (int i = 0; i < 1000; ++i) host.push_back(Scalar(0.37f * float(i)));
  thrust::device_vector<Scalar> values(host.begin(), host.end());
  thrust::device_vector<Scalar> sums(values.size());
  // The same range serves as both inputs, so each sum is an element added to itself.
  thrust::transform(values.begin(), values.end(), values.begin(), sums.begin(),
                    [](Scalar a, Scalar b) { return __hadd(a, b); });
  std::vector<Scalar> result(sums.size());
  thrust::copy(sums.begin(), sums.end(), result.begin());
  for (std::size_t i = 0; i < host.size(); ++i) {
    // The expected value comes from __hadd on the host. This checks that storage, copying and the
    // transform preserve the elements, while the rounding of __hadd itself is covered by the
    // arithmetic test.
    EXPECT_EQ(this->bits(result[i]), this->bits(__hadd(host[i], host[i]))) << i;
  }
}

}  // namespace
