#pragma once
// What the shared functions written for one value or for lanes of values use beyond arithmetic and the math
// functions: a select in place of a branch, a test of the sign bit, tests of all or any lanes of a condition,
// and the butterfly's lane moves. These are their forms for one value (float, double, bool); the forms for the
// CPU's eight lanes are in cpu_engine/lanes8.h and are found by argument-dependent lookup. A function written
// with them and instantiated for float performs the operations it performed before, in the same order.
#include <cuda_runtime.h>

#include <cmath>

namespace korvex {

/// c ? if_true : if_false (both already evaluated).
template <class T>
__host__ __device__ inline T select(bool c, T if_true, T if_false) {
  return c ? if_true : if_false;
}

/// Whether the sign bit of x is set (also for -0 and a NaN with it).
__host__ __device__ inline bool sign_bit_set(float x) { return copysignf(1.0f, x) < 0.0f; }
__host__ __device__ inline bool sign_bit_set(double x) { return copysign(1.0, x) < 0.0; }

/// Whether the condition holds in every lane; for one value, the condition itself.
__host__ __device__ inline bool all_lanes(bool c) { return c; }
/// Whether the condition holds in some lane; for one value, the condition itself.
__host__ __device__ inline bool any_lane(bool c) { return c; }

/// The number of lanes a value holds: 1, and 8 for the CPU's eight-lane floats.
template <class F>
inline constexpr unsigned kLanesOf = 1;

/// The value of lane 0; for one value, the value.
__host__ __device__ inline float first_lane(float v) { return v; }

}  // namespace korvex
