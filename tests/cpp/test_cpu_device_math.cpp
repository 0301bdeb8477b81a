// Float and integer intrinsics of the CPU device, against exact integer
// references and CUDA's documented results.
#include <cpu_device/device_math.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <type_traits>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

/// A positive finite float as significand * 2^exponent.
struct Dyadic {
  // 128 bits wide so that products built from significands keep every bit; the value is not
  // normalised, and the same number may appear with different exponents.
  unsigned __int128 significand;
  int exponent;
};

// Requires x to be positive and finite, because the sign bit is not masked off and would leak into
// the exponent field. 1.0f has field 127 and fraction 0, giving 0x800000 * 2^-23.
Dyadic decompose(float x) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  const int field = int(bits >> 23);
  const std::uint32_t fraction = bits & 0x7FFFFF;
  // Subnormals have no implicit leading bit and share the fixed exponent -149; normal floats get
  // the bit 0x800000 added below.
  if (field == 0) return {fraction, -149};
  return {fraction | 0x800000u, field - 150};
}

/// The midpoint between two adjacent positive floats, exactly.
Dyadic midpoint(float a, float b) {
  // Both significands are brought to the smaller exponent before adding, which matters when the
  // pair straddles a power of two. Lowering the exponent by one then halves the sum without losing
  // a bit. For 1 - 2^-24 and 1 the sum is 0xFFFFFF + 0x1000000 = 0x1FFFFFF with exponent -25,
  // which is 1 - 2^-25.
  Dyadic da = decompose(a), db = decompose(b);
  const int exponent = std::min(da.exponent, db.exponent);
  return {(da.significand << (da.exponent - exponent)) + (db.significand << (db.exponent - exponent)), exponent - 1};
}

/// The sign of m * m * x - 1, computed exactly.
int sign_of_square_times_minus_one(Dyadic m, Dyadic x) {
  const unsigned __int128 product = m.significand * m.significand * x.significand;  // below 2^80
  const int exponent = 2 * m.exponent + x.exponent;                                 // product * 2^exponent vs 1
  // The product is a large positive integer here, so a non-negative exponent already puts it above
  // 1.
  if (exponent >= 0) return 1;
  // The product stays below 2^80, so it is certainly smaller than 2^127. Returning here also keeps
  // the shift below within the 128-bit type.
  if (-exponent >= 127) return -1;
  const unsigned __int128 one = static_cast<unsigned __int128>(1) << -exponent;
  return product > one ? 1 : product < one ? -1 : 0;
}

/// Whether y is 1/sqrt(x) rounded to nearest: the exact value lies strictly
/// between the midpoints from y to its neighbours (it is never on one).
bool is_correctly_rounded_rsqrt(float x, float y) {
  // Adjacent positive floats have adjacent bit patterns, so adding or subtracting one gives the
  // neighbours, even across a power of two. This needs y to be positive and finite with a positive
  // finite neighbour on each side, which holds for the reciprocal root of any normal float.
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(y);
  const float below = std::bit_cast<float>(bits - 1);
  const float above = std::bit_cast<float>(bits + 1);
  // m > 1/sqrt(x)  <=>  m * m * x > 1.
  return sign_of_square_times_minus_one(midpoint(below, y), decompose(x)) < 0 &&
         sign_of_square_times_minus_one(midpoint(y, above), decompose(x)) > 0;
}

// Multiplying x by 4 exactly halves the reciprocal root, so the two binades, 2^24 inputs, stand
// for the other normal floats too. ASSERT ends the test at the first bad input instead of printing
// millions of failures.
TEST(DeviceMath, ReciprocalSquareRootIsCorrectlyRounded) {
  // Every float in [1, 4) (two binades cover every significand and exponent
  // parity), then random positive normal floats of any magnitude.
  for (std::uint32_t bits = std::bit_cast<std::uint32_t>(1.0f); bits < std::bit_cast<std::uint32_t>(4.0f); ++bits) {
    const float x = std::bit_cast<float>(bits);
    ASSERT_TRUE(is_correctly_rounded_rsqrt(x, __frsqrt_rn(x))) << std::hexfloat << x;
  }
  std::mt19937 random(7);
  for (int i = 0; i < 1000000; ++i) {
    // The bit patterns run from 0x00800000, the smallest normal float, to 0x7F7FFFFF, the largest
    // finite one, so zeros, subnormals, infinities and NaNs never reach the exact check.
    const float x = std::bit_cast<float>(std::uint32_t(random() % 0x7F000000u + 0x00800000u));
    ASSERT_TRUE(is_correctly_rounded_rsqrt(x, __frsqrt_rn(x))) << std::hexfloat << x;
    ASSERT_EQ(rsqrtf(x), __frsqrt_rn(x));
  }
  EXPECT_EQ(rsqrtf(0.0f), kInfinity);
  EXPECT_EQ(rsqrtf(-0.0f), -kInfinity);
  EXPECT_EQ(rsqrtf(kInfinity), 0.0f);
  EXPECT_TRUE(std::isnan(rsqrtf(-1.0f)));
  EXPECT_TRUE(std::isnan(rsqrtf(kNaN)));
}

TEST(DeviceMath, FastDivisionVanishesForHugeDivisors) {
  // The true quotient 2^-127 is representable as a subnormal, so the expected zero comes from the
  // divisor's size and not from underflow. The next case is clearer still: its true quotient is
  // about 2.35.
  EXPECT_EQ(__fdividef(1.0f, 0x1p127f), 0.0f);
  EXPECT_EQ(__fdividef(3e38f, 0x1.8p126f), 0.0f);
  // A comparison with 0.0f accepts either zero, so the sign has to be checked separately.
  EXPECT_TRUE(std::signbit(__fdividef(-1.0f, 0x1p127f)));
  EXPECT_TRUE(std::isnan(__fdividef(kInfinity, 0x1p127f)));
  // 2^126 itself still divides normally; only larger divisors give zero.
  EXPECT_EQ(__fdividef(1.0f, 0x1p126f), 0x1p-126f);
  EXPECT_EQ(__fdividef(10.0f, 4.0f), 2.5f);
  EXPECT_EQ(__fdiv_rn(1.0f, 3.0f), 1.0f / 3.0f);
  EXPECT_EQ(__frcp_rn(3.0f), 1.0f / 3.0f);
  // The exact square is 1 + 2^-11 + 2^-24. Rounding it before the subtraction would drop the last
  // term and leave 0x1p-11.
  EXPECT_EQ(__fmaf_rn(0x1.001p0f, 0x1.001p0f, -1.0f), 0x1.0008p-11f);  // one rounding, not two
}

TEST(DeviceMath, SaturateClampsToTheUnitInterval) {
  const float cases[][2] = {{-1.0f, 0.0f}, {-0.0f, 0.0f},     {0.25f, 0.25f},     {1.0f, 1.0f},
                            {2.0f, 1.0f},  {kInfinity, 1.0f}, {-kInfinity, 0.0f}, {kNaN, 0.0f}};
  for (const auto& [input, expected] : cases) {
    // Comparing bits tells -0.0f from 0.0f, which == does not, so the -0.0f and NaN rows must
    // yield positive zero.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(__saturatef(input)), std::bit_cast<std::uint32_t>(expected)) << input;
  }
}

TEST(DeviceMath, FloatToIntegerConversionsRoundAndSaturate) {
  // One input with its expected result per rounding mode: rn to nearest with ties to even, rz
  // toward zero, rd down, ru up. The u prefix marks the unsigned conversions.
  struct Case {
    float input;
    int rn, rz, rd, ru;
    unsigned urn, urz;
  };
  constexpr int kMin = std::numeric_limits<int>::min(), kMax = std::numeric_limits<int>::max();
  constexpr unsigned kUMax = std::numeric_limits<unsigned>::max();
  // 2.5 and 3.5 go to 2 and 4, which separates ties-to-even from rounding halves up. 2147483520 is
  // the largest float below 2^31, so it must pass unclamped, while 3e9 overflows int but fits
  // unsigned. Out-of-range inputs clamp to the nearest limit, negative ones to 0 for unsigned, and
  // NaN gives 0.
  const Case cases[] = {
      {2.5f, 2, 2, 2, 3, 2, 2},
      {3.5f, 4, 3, 3, 4, 4, 3},
      {-2.5f, -2, -2, -3, -2, 0, 0},
      {-0.7f, -1, 0, -1, 0, 0, 0},
      {2147483520.0f, 2147483520, 2147483520, 2147483520, 2147483520, 2147483520u, 2147483520u},
      {3e9f, kMax, kMax, kMax, kMax, 3000000000u, 3000000000u},
      {-3e9f, kMin, kMin, kMin, kMin, 0, 0},
      {5e9f, kMax, kMax, kMax, kMax, kUMax, kUMax},
      {kInfinity, kMax, kMax, kMax, kMax, kUMax, kUMax},
      {-kInfinity, kMin, kMin, kMin, kMin, 0, 0},
      {kNaN, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(__float2int_rn(c.input), c.rn) << c.input;
    EXPECT_EQ(__float2int_rz(c.input), c.rz) << c.input;
    EXPECT_EQ(__float2int_rd(c.input), c.rd) << c.input;
    EXPECT_EQ(__float2int_ru(c.input), c.ru) << c.input;
    EXPECT_EQ(__float2uint_rn(c.input), c.urn) << c.input;
    EXPECT_EQ(__float2uint_rz(c.input), c.urz) << c.input;
  }
  // 1e19 lies beyond 2^63, about 9.22e18, and 2e19 beyond 2^64, about 1.84e19, so these clamp.
  EXPECT_EQ(__float2ll_rz(-1e19f), std::numeric_limits<long long>::min());
  EXPECT_EQ(__float2ll_rn(1e19f), std::numeric_limits<long long>::max());
  EXPECT_EQ(__float2ull_rz(2e19f), std::numeric_limits<unsigned long long>::max());
  EXPECT_EQ(__float2ull_rn(0x1p40f), 1ull << 40);
  // A float holds 24 significant bits, so 2^32 - 1 rounds up to 2^32, and the 1 added to 2^40 is
  // lost where neighbouring floats are 2^17 apart.
  EXPECT_EQ(__uint2float_rn(0xFFFFFFFFu), 0x1p32f);
  EXPECT_EQ(__ll2float_rn((1ll << 40) + 1), 0x1p40f);
}

TEST(DeviceMath, ReinterpretationKeepsBits) {
  EXPECT_EQ(__float_as_uint(1.0f), 0x3F800000u);
  EXPECT_EQ(__float_as_int(-2.0f), int(0xC0000000u));
  EXPECT_EQ(__uint_as_float(0x00000001u), 0x1p-149f);
  EXPECT_EQ(__int_as_float(int(0xFF800000u)), -kInfinity);
  EXPECT_EQ(__double_as_longlong(1.0), 0x3FF0000000000000ll);
  EXPECT_EQ(__longlong_as_double(0x4000000000000000ll), 2.0);
  EXPECT_EQ(__double2hiint(-2.0), int(0xC0000000u));
  // All the hex digits of the low half differ from those of the high half, so returning the wrong
  // half would show.
  EXPECT_EQ(__double2loint(std::bit_cast<double>(0x123456789ABCDEF0ull)), int(0x9ABCDEF0u));
  EXPECT_EQ(__hiloint2double(int(0xC0000000u), 0), -2.0);
}

// ---------------------------------------------------------------------------
// Integer intrinsics against bit-by-bit references.

int reference_leading_zeros(std::uint64_t x, int width) {
  // Scans down from bit width - 1 and stops at the first set bit; zero runs the whole loop and
  // returns width.
  int count = 0;
  for (int bit = width - 1; bit >= 0 && ((x >> bit) & 1) == 0; --bit) ++count;
  return count;
}

int reference_ones(std::uint64_t x) {
  int count = 0;
  for (; x != 0; x >>= 1) count += int(x & 1);
  return count;
}

// Positions count from 1 at the least significant bit, leaving 0 free to mean that no bit is set.
int reference_first_set(std::uint64_t x) {
  for (int bit = 0; bit < 64; ++bit) {
    if (((x >> bit) & 1) != 0) return bit + 1;
  }
  return 0;
}

std::uint64_t reference_reverse(std::uint64_t x, int width) {
  std::uint64_t result = 0;
  for (int bit = 0; bit < width; ++bit) result |= ((x >> bit) & 1) << (width - 1 - bit);
  return result;
}

unsigned reference_byte_perm(unsigned x, unsigned y, unsigned selector) {
  const unsigned char bytes[8] = {(unsigned char)x,         (unsigned char)(x >> 8), (unsigned char)(x >> 16),
                                  (unsigned char)(x >> 24), (unsigned char)y,        (unsigned char)(y >> 8),
                                  (unsigned char)(y >> 16), (unsigned char)(y >> 24)};
  unsigned result = 0;
  // Bytes 0 to 3 come from x and 4 to 7 from y, lowest first. Starting with selector nibble 3 puts
  // its byte on top of the result, and the mask 7 drops the nibble's high bit.
  for (int i = 3; i >= 0; --i) result = (result << 8) | bytes[(selector >> (4 * i)) & 7];
  return result;
}

/// High 64 bits of a 128-bit product, from 32-bit limbs.
std::uint64_t reference_high_product(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t a0 = a & 0xFFFFFFFF, a1 = a >> 32, b0 = b & 0xFFFFFFFF, b1 = b >> 32;
  const std::uint64_t low = a0 * b0, cross1 = a1 * b0, cross2 = a0 * b1, high = a1 * b1;
  // Sums the three parts that land in bits 32 to 63. Each is below 2^32, so the sum cannot
  // overflow, and its upper half is the carry into the high word. With both inputs 2^64 - 1 it is
  // 0xFFFFFFFE + 1 + 1 = 2^32, a carry of 1.
  const std::uint64_t middle = (low >> 32) + (cross1 & 0xFFFFFFFF) + (cross2 & 0xFFFFFFFF);
  return high + (cross1 >> 32) + (cross2 >> 32) + (middle >> 32);
}

TEST(DeviceMath, BitIntrinsicsMatchBitByBitReferences) {
  std::mt19937_64 random(2024);
  for (int i = 0; i < 200000; ++i) {
    // Random words with random runs of zeros at either end.
    std::uint64_t wide = random();
    // Uniform random words rarely have long zero runs, so the shifts create them for the counting
    // intrinsics. Each shift is at most 63, within the word's width.
    wide >>= random() % 64;
    wide <<= random() % 64;
    const auto word = static_cast<unsigned>(i % 2 == 0 ? wide : wide >> 32);
    EXPECT_EQ(__clz(int(word)), reference_leading_zeros(word, 32)) << word;
    EXPECT_EQ(__clzll((long long)wide), reference_leading_zeros(wide, 64)) << wide;
    EXPECT_EQ(__popc(word), reference_ones(word)) << word;
    EXPECT_EQ(__popcll(wide), reference_ones(wide)) << wide;
    EXPECT_EQ(__ffs(int(word)), reference_first_set(word)) << word;
    EXPECT_EQ(__ffsll((long long)wide), reference_first_set(wide)) << wide;
    EXPECT_EQ(__brev(word), reference_reverse(word, 32)) << word;
    EXPECT_EQ(__brevll(wide), reference_reverse(wide, 64)) << wide;
    const auto other = static_cast<unsigned>(random());
    const auto selector = static_cast<unsigned>(random());
    EXPECT_EQ(__byte_perm(word, other, selector), reference_byte_perm(word, other, selector)) << selector;
    EXPECT_EQ(__umulhi(word, other), unsigned((std::uint64_t(word) * other) >> 32));
    EXPECT_EQ(__mulhi(int(word), int(other)), int((std::int64_t(int(word)) * int(other)) >> 32));
    const std::uint64_t wide_other = random();
    EXPECT_EQ(__umul64hi(wide, wide_other), reference_high_product(wide, wide_other)) << wide << " " << wide_other;
    // EXPECT reports every mismatch of one round, then the test stops rather than repeating them
    // for the remaining rounds.
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_EQ(__clz(0), 32);
  EXPECT_EQ(__clzll(0), 64);
  EXPECT_EQ(__ffs(0), 0);
  EXPECT_EQ(__ffs(int(0x80000000u)), 32);
  EXPECT_EQ(__ffsll(0), 0);
  EXPECT_EQ(__byte_perm(0x33221100u, 0x77665544u, 0x3210), 0x33221100u);
  EXPECT_EQ(__byte_perm(0x33221100u, 0x77665544u, 0x7654), 0x77665544u);
  EXPECT_EQ(__byte_perm(0x33221100u, 0x77665544u, 0x0123), 0x00112233u);
  EXPECT_EQ(__byte_perm(0x33221100u, 0x77665544u, 0xF0E8), 0x77006600u);  // the fourth selector bit is ignored
  EXPECT_EQ(__mul64hi(-1, 1), -1);
  // The product is -2^64, whose low word is 0 and whose high word is -1.
  EXPECT_EQ(__mul64hi(std::numeric_limits<long long>::min(), 2), -1);
}

// The signed product takes bit 23 of each operand as its sign, the unsigned one zero-extends 24
// bits. The difference functions return |x - y| + z as unsigned, so the gap of 2^32 - 1 between
// the int limits still fits.
TEST(DeviceMath, TwentyFourBitProductsAndAbsoluteDifferences) {
  EXPECT_EQ(__mul24(0x00FFFFFF, 2), -2);  // the low 24 bits are -1
  EXPECT_EQ(__mul24(0x7F000003, 5), 15);  // the upper 8 bits are ignored
  EXPECT_EQ(__mul24(-3, -4), 12);
  EXPECT_EQ(__mul24(0x007FFFFF, 0x007FFFFF), int(0xFF000001u));  // only the low 32 bits of the product
  EXPECT_EQ(__umul24(0xFF000002u, 0x01000003u), 6u);
  EXPECT_EQ(__umul24(0x00FFFFFFu, 0x00FFFFFFu), 0xFE000001u);
  EXPECT_EQ(__sad(-3, 4, 10), 17u);
  EXPECT_EQ(__sad(std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), 0), 0xFFFFFFFFu);
  EXPECT_EQ(__usad(3u, 10u, 1u), 8u);
  EXPECT_EQ(__usad(0xFFFFFFFFu, 0u, 0u), 0xFFFFFFFFu);
}

TEST(DeviceMath, MinAndMaxFollowCudasOverloads) {
  // The result types are checked at compile time, since EXPECT_EQ compares values across
  // arithmetic types and would not notice a wrong one.
  static_assert(std::is_same_v<decltype(min(1, 2)), int>);
  static_assert(std::is_same_v<decltype(min(1, 2u)), unsigned>);
  static_assert(std::is_same_v<decltype(max(1ll, 2ull)), unsigned long long>);
  static_assert(std::is_same_v<decltype(min(1.0f, 2.0f)), float>);
  static_assert(std::is_same_v<decltype(max(1.0f, 2.0)), double>);
  EXPECT_EQ(min(-1, 1), -1);
  EXPECT_EQ(min(-1, 1u), 1u);  // mixed signedness compares as unsigned
  EXPECT_EQ(max(-1, 1u), 0xFFFFFFFFu);
  EXPECT_EQ(max(-5ll, 3ll), 3ll);
  // -1ll converts to 2^64 - 1, so 1 is the smaller.
  EXPECT_EQ(min(1ull, -1ll), 1ull);
  EXPECT_EQ(min(kNaN, 1.0f), 1.0f);  // a NaN argument is ignored
  EXPECT_EQ(max(2.0f, kNaN), 2.0f);
  EXPECT_EQ(min(0.5f, 0.25), 0.25);
}

TEST(DeviceMath, StandardMathIsCallableUnqualified) {
  // A float argument must select a float overload; falling back to the C double function would
  // change both type and precision.
  static_assert(std::is_same_v<decltype(sqrt(2.0f)), float>);
  static_assert(std::is_same_v<decltype(fabs(-2.0f)), float>);
  EXPECT_EQ(sqrtf(4.0f), 2.0f);
  EXPECT_EQ(fmaf(0x1.001p0f, 0x1.001p0f, -1.0f), 0x1.0008p-11f);
  EXPECT_EQ(fminf(kNaN, 3.0f), 3.0f);
  EXPECT_EQ(fmaxf(-1.0f, -2.0f), -1.0f);
  EXPECT_EQ(fabsf(-3.0f), 3.0f);
  EXPECT_EQ(copysignf(2.0f, -0.0f), -2.0f);
  // EXPECT_FLOAT_EQ allows a few units in the last place, as these results are inexact; the cases
  // compared with EXPECT_EQ have exactly representable results.
  EXPECT_FLOAT_EQ(atan2f(1.0f, 1.0f), 0.78539816f);
  EXPECT_FLOAT_EQ(erff(1.0f), 0.84270079f);
  EXPECT_EQ(exp2f(-3.0f), 0.125f);
  EXPECT_TRUE(isnan(kNaN));
  EXPECT_TRUE(isinf(-kInfinity));
  EXPECT_FALSE(isfinite(kInfinity));
  EXPECT_TRUE(signbit(-0.0f));
}

}  // namespace
