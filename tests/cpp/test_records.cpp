// Tree and coefficient records: child-slot encoding, binary leaf test, and the packing and widening of
// Taylor coefficients (binary16 for orders 0 and 1, bfloat16 for order 2).
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#include "binary_node.h"
#include "bvh8.h"
#include "tailor_coefficients.h"

namespace {

// Lets a test tell signed zeros apart and check the exact pattern of a NaN, which never compares
// equal as a float.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(BinaryNode, LeavesStartAtIndexCMinusOne) {
  // A tree with C leaves has C - 1 internal nodes, numbered first. For C = 5 these are 0 to 3, and
  // the leaves are 4 to 8.
  EXPECT_FALSE(BinaryNode::is_leaf(0, 5));
  EXPECT_FALSE(BinaryNode::is_leaf(3, 5));
  EXPECT_TRUE(BinaryNode::is_leaf(4, 5));
  EXPECT_TRUE(BinaryNode::is_leaf(8, 5));
  // With a single leaf C - 1 is 0, so there are no internal nodes and every index, even NO_INDEX,
  // counts as a leaf.
  for (const unsigned index : {0u, 1u, NO_INDEX}) EXPECT_TRUE(BinaryNode::is_leaf(index, 1)) << index;
}

TEST(BVH8Node, ChildMetaKeepsTwoBitsPerSlot) {
  BVH8Node node{};
  node.setChildMeta(7, ChildType::Leaf);
  // Slot s occupies bits 2s and 2s + 1. Leaf is encoded as 2, so slot 7 gives 2 << 14 = 1 << 15.
  EXPECT_EQ(node.child_meta, 1u << 15);  // bit 15 set, bit 14 clear
  node.setChildMeta(0, ChildType::Leaf);
  // The setter must clear the slot's two bits first. Merely OR-ing Internal (1) onto Leaf (2)
  // would leave 3.
  node.setChildMeta(0, ChildType::Internal);
  EXPECT_EQ(node.child_meta & 3u, 1u);
  EXPECT_EQ(node.getChildMeta(7), ChildType::Leaf);
  // Empty is encoded as 0, so a zero-initialised node has only empty slots.
  for (unsigned slot = 1; slot < 7; ++slot) EXPECT_EQ(node.getChildMeta(slot), ChildType::Empty) << slot;
  node.setChildMeta(7, ChildType::Empty);
  EXPECT_EQ(node.child_meta, 1u);
}

TEST(BVH8Node, InternalChildrenAreNumberedFromChildBaseInSlotOrder) {
  BVH8Node node{};
  node.child_base = 40;
  const ChildType kinds[4] = {ChildType::Leaf, ChildType::Internal, ChildType::Leaf, ChildType::Internal};
  LeafPointers leaves;
  for (unsigned& index : leaves.leaf_index) index = NO_INDEX;
  for (unsigned slot = 0; slot < 4; ++slot) node.setChildMeta(slot, kinds[slot]);
  leaves.leaf_index[0] = 12;
  leaves.leaf_index[2] = 13;
  // The index is child_base plus the number of internal slots before this one; leaves are not
  // counted. Slot 1 has none before it and gets 40, slot 3 has one and gets 41.
  EXPECT_EQ(node.internal_child_index(1), 40u);
  EXPECT_EQ(node.internal_child_index(3), 41u);
  // Slot 0 is in the lowest two bits, so the literal reads from slot 3 on the left to slot 0 on
  // the right.
  EXPECT_EQ(node.child_meta, 0b01'10'01'10u);
  // The two records must agree: a leaf index is present exactly in the slots marked Leaf, and the
  // unused slots 4 to 7 keep NO_INDEX.
  for (unsigned slot = 0; slot < 8; ++slot) {
    const bool leaf = node.getChildMeta(slot) == ChildType::Leaf;
    EXPECT_EQ(leaves.leaf_index[slot] != NO_INDEX, leaf) << slot;
  }
}

TEST(BVH8Node, GetAABBPresentsTheBoxFields) {
  BVH8Node node{};
  node.bounds_min = Vec3{-1, -2, -3};
  node.bounds_max = Vec3{4, 5, 6};
  node.center_of_mass = {0.1f, 0.2f, 0.3f};
  node.radius = __float2half_rn(7.5f);
  node.setChildMeta(2, ChildType::Leaf);
  const AABB box = node.getAABB();
  // The box fields start at byte 4 of the node in the same order as in AABB: two binary16 corners
  // (12 bytes), a float centre (12) and a binary16 radius (2), 26 bytes in all. Reordering fields
  // in either struct breaks this match.
  EXPECT_EQ(std::memcmp(&box, reinterpret_cast<const unsigned char*>(&node) + 4, 26), 0);
  // The extents are 5, 7 and 9, giving 155/4 = 38.75. The stored radius of 7.5 would give 56.25,
  // so the result comes from the corners.
  EXPECT_EQ(box.radius_sq(), (5 * 5 + 7 * 7 + 9 * 9) * 0.25f);
}

// A working record filled with the values of f(position), position 0 to 29 in field order.
template <class F>
TailorCoefficients working_record(F f) {
  TailorCoefficients c;
  // Going through pointers fixes the numbering without assuming that the fields are contiguous: 0
  // to 2 is order 0, 3 to 11 order 1 and 12 to 29 order 2.
  float* values[30];
  values[0] = &c.zero_order.x;
  values[1] = &c.zero_order.y;
  values[2] = &c.zero_order.z;
  for (int k = 0; k < 9; ++k) values[3 + k] = &c.first_order.m[k];
  for (int k = 0; k < 18; ++k) values[12 + k] = &c.second_order.m[k];
  for (int k = 0; k < 30; ++k) *values[k] = f(k);
  return c;
}

// Reads back with the same numbering as working_record; the two must be changed together.
float position_value(TailorCoefficients const& c, int k) {
  if (k < 3) return k == 0 ? c.zero_order.x : k == 1 ? c.zero_order.y : c.zero_order.z;
  if (k < 12) return c.first_order.m[k - 3];
  return c.second_order.m[k - 12];
}

// Packs field by field, as the producers do, into a record whose bytes were `fill`.
TailorCoefficientsF16 pack_filled(TailorCoefficients const& c, unsigned char fill = 0) {
  TailorCoefficientsF16 packed;
  // Sets every byte first, so that bytes the assignments below do not touch keep a known value.
  // Each assignment also converts its field to the packed format.
  std::memset(&packed, fill, sizeof packed);
  packed.zero_order = c.zero_order;
  packed.first_order = c.first_order;
  packed.second_order = c.second_order;
  return packed;
}

TEST(TailorCoefficients, RepresentableValuesSurvivePackingAndWidening) {
  // Distinct small integers and powers of two: every position is seen to land where it belongs.
  const TailorCoefficients c = working_record([](int k) { return k % 2 ? float(k - 15) : std::ldexp(1.0f, k - 14); });
  // The values are integers of magnitude up to 14 and powers of two from 2^-14 to 2^14, which both
  // packed formats hold exactly, so any difference is a misplaced value and not rounding.
  const TailorCoefficients wide = TailorCoefficients::from_f16(pack_filled(c));
  for (int k = 0; k < 30; ++k) EXPECT_EQ(bits(position_value(wide, k)), bits(position_value(c, k))) << k;
}

TEST(TailorCoefficients, OrdersZeroAndOneAreBinary16AndOrderTwoIsBfloat16) {
  struct Case {
    float value;
    float expected_f16;   // orders 0 and 1
    float expected_bf16;  // order 2
  };
  // Near 70000 the bfloat16 spacing is 512, and 137·512 = 70144 is the nearest value. 65519 lies
  // just under 65520, the midpoint above which binary16 goes to infinity, so it rounds down to
  // 65504, while bfloat16 with a spacing of 256 rounds it up to 65536.
  const Case cases[] = {
      {70000.0f, kInf, 70144.0f},  // beyond binary16, within bfloat16's range
      {-70000.0f, -kInf, -70144.0f},
      {1.0f + 0x1p-9f, 1.0f + 0x1p-9f, 1.0f},                                // half keeps 10 fraction bits, bfloat16 7
      {65519.0f, 65504.0f, 65536.0f},                                        // the largest finite binary16
      {0x1p-24f, 0x1p-24f, 0x1p-24f},                                        // the smallest binary16 subnormal
      {1.0f + 0x1p-8f, 1.0f + 0x1p-8f, 1.0f},                                // bfloat16 tie, to even (down)
      {1.0f + 0x1p-7f + 0x1p-8f, 1.0f + 0x1p-7f + 0x1p-8f, 1.0f + 0x1p-6f},  // bfloat16 tie, to even (up)
  };
  for (const Case& test : cases) {
    // The same value goes into all 30 positions, so the result at each position reveals which
    // format stores it.
    const TailorCoefficients wide = TailorCoefficients::from_f16(pack_filled(working_record([&](int) { return test.value; })));
    for (int k = 0; k < 12; ++k) EXPECT_EQ(position_value(wide, k), test.expected_f16) << test.value << " @" << k;
    for (int k = 12; k < 30; ++k) EXPECT_EQ(position_value(wide, k), test.expected_bf16) << test.value << " @" << k;
  }
}

TEST(TailorCoefficients, PaddingIsNeverWrittenNorRead) {
  const TailorCoefficients c = working_record([](int k) { return float(k); });
  // Two different fill patterns are needed: a padding byte that is written would end up the same
  // in both records or differ from its fill.
  const TailorCoefficientsF16 a = pack_filled(c, 0xAB);
  const TailorCoefficientsF16 b = pack_filled(c, 0x5C);
  const auto* bytes_a = reinterpret_cast<const unsigned char*>(&a);
  const auto* bytes_b = reinterpret_cast<const unsigned char*>(&b);
  // Thirty values of two bytes occupy bytes 0 to 59, which leaves 60 to 63 as padding.
  for (int k = 60; k < 64; ++k) {
    EXPECT_EQ(bytes_a[k], 0xAB) << k;
    EXPECT_EQ(bytes_b[k], 0x5C) << k;
  }
  EXPECT_EQ(std::memcmp(bytes_a, bytes_b, 60), 0);
  // The last stored value, (zz, z) of order 2, is the word at byte 58.
  std::uint16_t last;
  // Position 29 is stored at byte 2·29 = 58 and was given the value 29.
  std::memcpy(&last, bytes_a + 58, 2);
  EXPECT_EQ(last, __bfloat16_as_ushort(__float2bfloat16_rn(29.0f)));
  const TailorCoefficients wide_a = TailorCoefficients::from_f16(a);
  const TailorCoefficients wide_b = TailorCoefficients::from_f16(b);
  // The inputs differ only in their padding, so equal outputs show that from_f16 does not let it
  // through.
  EXPECT_EQ(std::memcmp(&wide_a, &wide_b, sizeof wide_a), 0);
}

TEST(TailorCoefficients, WideningSpecialHalfValues) {
  TailorCoefficientsF16 packed = pack_filled(working_record([](int) { return 0.0f; }));
  packed.zero_order.x = __ushort_as_half(0x7C00);           // +infinity
  packed.zero_order.y = __ushort_as_half(0xFC00);           // -infinity
  packed.zero_order.z = __ushort_as_half(0x7E01);           // a NaN
  packed.first_order.m[0] = __ushort_as_half(0x0001);       // smallest subnormal
  packed.first_order.m[1] = __ushort_as_half(0x83FF);       // largest negative subnormal
  packed.second_order.m[0] = __ushort_as_bfloat16(0x0001);  // a bfloat16 subnormal: a float subnormal
  const TailorCoefficients wide = TailorCoefficients::from_f16(packed);
  EXPECT_EQ(wide.zero_order.x, kInf);
  EXPECT_EQ(wide.zero_order.y, -kInf);
  // Widening yields one fixed NaN pattern rather than carrying the payload over; shifting the bits
  // of 0x7E01 into place would give 0x7FC02000.
  EXPECT_EQ(bits(wide.zero_order.z), 0x7FFFFFFFu);
  EXPECT_EQ(wide.first_order.m[0], 0x1p-24f);
  // The fraction field is 1023 with the exponent at 0, hence -1023 steps of 2^-24.
  EXPECT_EQ(wide.first_order.m[1], -1023 * 0x1p-24f);
  // A bfloat16 is the upper half of a float, so widening shifts its bits left by 16. The subnormal
  // must survive and not be flushed to 0.
  EXPECT_EQ(bits(wide.second_order.m[0]), 0x00010000u);
}

TEST(Vec3BF16, FromF16RoundsToNearestBfloat16) {
  // All three inputs are exact in binary16, so the only rounding is the step to bfloat16, whose
  // spacing above 1 is 2^-7. The first input is 2^-10 above 1 and rounds down; the second passes
  // the midpoint 2^-8 and rounds up.
  const Vec3_f16 u = Vec3_f16::from_float({1.0f + 0x1p-10f, 1.0f + 0x1p-8f + 0x1p-10f, -3.0f});
  const Vec3_bf16 v = Vec3_bf16::from_f16(u);
  EXPECT_EQ(__bfloat162float(v.x), 1.0f);
  EXPECT_EQ(__bfloat162float(v.y), 1.0f + 0x1p-7f);  // above the tie
  EXPECT_EQ(__bfloat162float(v.z), -3.0f);
}

TEST(Mat3x3, AddsElementByElement) {
  Mat3x3 a;
  Mat3x3 b;
  for (int k = 0; k < 9; ++k) {
    a.m[k] = float(k);
    b.m[k] = float(10 * k);
  }
  // The sum is taken before the in-place addition changes a, so both operators start from the same
  // operands and must give k + 10k = 11k.
  const Mat3x3 sum = a + b;
  a += b;
  for (int k = 0; k < 9; ++k) {
    EXPECT_EQ(sum.m[k], 11.0f * k);
    EXPECT_EQ(a.m[k], 11.0f * k);
  }
}

}  // namespace
