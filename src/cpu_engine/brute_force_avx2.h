#pragma once
// brute_force's inner loops for triangles and points on eight queries at once (x86-64 with AVX2 and FMA).
#include <cstddef>

#include "geometry.h"

namespace korvex::cpu_engine {

/// Whether this processor runs the AVX2 form.
bool avx2_brute_force_available();

#if defined(__x86_64__)
/// For each of the `count` queries, adds the terms of tile[0 .. tile_count) in order to its compensated sum
/// (sums[i], compensations[i]), with the bits of the scalar Kahan step.
void avx2_add_triangle_tile(const Vec3* queries, std::size_t count, const Triangle* tile, unsigned tile_count,
                            float* sums, float* compensations);

/// The same for points, with the kernel's inv_epsilon.
void avx2_add_point_tile(const Vec3* queries, std::size_t count, const PointNormal* tile, unsigned tile_count,
                         float inv_epsilon, float* sums, float* compensations);
#endif

}  // namespace korvex::cpu_engine
