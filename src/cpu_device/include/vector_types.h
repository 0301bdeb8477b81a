/*
 * Fixes the size and address rules of small fixed-length vectors, so a buffer of them has one
 * layout wherever it is read. Types with two or four members are aligned to their whole size up to
 * 16 bytes, and those with one or three keep the alignment of their element. The suffixed types
 * override that rule, and dim3 converts to and from uint3.
 */
#pragma once
// CUDA's built-in vector types for the CPU device: plain aggregates with the
// same names, members and alignments, plus dim3 with its defaults of 1.

struct alignas(1) char1 { signed char x; };
// Stricter than its members need: a char2 must start at an even address, so a byte buffer cannot
// be viewed as char2 from an odd offset.
struct alignas(2) char2 { signed char x; signed char y; };
// Three bytes with no padding: in an array, element 5 starts at byte 15.
struct alignas(1) char3 { signed char x; signed char y; signed char z; };
struct alignas(4) char4 { signed char x; signed char y; signed char z; signed char w; };
struct alignas(1) uchar1 { unsigned char x; };
struct alignas(2) uchar2 { unsigned char x; unsigned char y; };
struct alignas(1) uchar3 { unsigned char x; unsigned char y; unsigned char z; };
struct alignas(4) uchar4 { unsigned char x; unsigned char y; unsigned char z; unsigned char w; };
struct alignas(2) short1 { short x; };
struct alignas(4) short2 { short x; short y; };
struct alignas(2) short3 { short x; short y; short z; };
struct alignas(8) short4 { short x; short y; short z; short w; };
struct alignas(2) ushort1 { unsigned short x; };
struct alignas(4) ushort2 { unsigned short x; unsigned short y; };
struct alignas(2) ushort3 { unsigned short x; unsigned short y; unsigned short z; };
struct alignas(8) ushort4 { unsigned short x; unsigned short y; unsigned short z; unsigned short w; };
struct alignas(4) int1 { int x; };
struct alignas(8) int2 { int x; int y; };
// Stays at 12 bytes rather than being padded to 16, so array element 3 starts at byte 36. Raising
// the alignment would change that stride.
struct alignas(4) int3 { int x; int y; int z; };
struct alignas(16) int4 { int x; int y; int z; int w; };
struct alignas(4) uint1 { unsigned int x; };
struct alignas(8) uint2 { unsigned int x; unsigned int y; };
struct alignas(4) uint3 { unsigned int x; unsigned int y; unsigned int z; };
struct alignas(16) uint4 { unsigned int x; unsigned int y; unsigned int z; unsigned int w; };
struct alignas(8) long1 { long x; };
struct alignas(16) long2 { long x; long y; };
struct alignas(8) long3 { long x; long y; long z; };
// With an 8-byte long this holds 32 bytes but is aligned to 16 only, so it may straddle a 32-byte
// boundary.
struct alignas(16) long4 { long x; long y; long z; long w; };
struct alignas(8) ulong1 { unsigned long x; };
struct alignas(16) ulong2 { unsigned long x; unsigned long y; };
struct alignas(8) ulong3 { unsigned long x; unsigned long y; unsigned long z; };
struct alignas(16) ulong4 { unsigned long x; unsigned long y; unsigned long z; unsigned long w; };
struct alignas(8) longlong1 { long long x; };
struct alignas(16) longlong2 { long long x; long long y; };
struct alignas(8) longlong3 { long long x; long long y; long long z; };
struct alignas(16) longlong4 { long long x; long long y; long long z; long long w; };
struct alignas(8) ulonglong1 { unsigned long long x; };
struct alignas(16) ulonglong2 { unsigned long long x; unsigned long long y; };
struct alignas(8) ulonglong3 { unsigned long long x; unsigned long long y; unsigned long long z; };
struct alignas(16) ulonglong4 { unsigned long long x; unsigned long long y; unsigned long long z; unsigned long long w; };
struct alignas(4) float1 { float x; };
struct alignas(8) float2 { float x; float y; };
struct alignas(4) float3 { float x; float y; float z; };
struct alignas(16) float4 { float x; float y; float z; float w; };
struct alignas(8) double1 { double x; };
struct alignas(16) double2 { double x; double y; };
struct alignas(8) double3 { double x; double y; double z; };
struct alignas(16) double4 { double x; double y; double z; double w; };
// The _16a and _32a variants have the same members and differ in alignment: address 48 suits a
// _16a object but not a _32a one.
struct alignas(16) long4_16a { long x, y, z, w; };
struct alignas(32) long4_32a { long x, y, z, w; };
struct alignas(16) ulong4_16a { unsigned long x, y, z, w; };
struct alignas(32) ulong4_32a { unsigned long x, y, z, w; };
struct alignas(16) longlong4_16a { long long x, y, z, w; };
struct alignas(32) longlong4_32a { long long x, y, z, w; };
struct alignas(16) ulonglong4_16a { unsigned long long x, y, z, w; };
struct alignas(32) ulonglong4_32a { unsigned long long x, y, z, w; };
struct alignas(16) double4_16a { double x, y, z, w; };
struct alignas(32) double4_32a { double x, y, z, w; };

struct dim3 {
  unsigned int x = 1, y = 1, z = 1;
  // Not explicit, so a plain count converts by itself: 256 becomes (256, 1, 1), and the product of
  // the members is still 256. A negative int wraps to a huge unsigned extent.
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
  // Copies the members as they are; a zero is kept and not replaced by the default of 1.
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  constexpr operator uint3() const { return uint3{x, y, z}; }
};

