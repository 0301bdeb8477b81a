#pragma once
// Test support for the query entry points: running compute and brute_force on host data, query sets in a
// surface's bounding box and near it, error statistics, and the accuracy table of compute against brute_force
// for beta 1, 2, 2.3, 3 and 4.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "korvex_cuda.h"
#include "reference/device_copy.h"
#include "tree_checks.h"

namespace query_support {

using reference::DeviceCopy;

inline constexpr float kDefault = -1.0f;
inline constexpr float kNoApproximation = 1e30f;  // beta whose square is infinite: no node passes the far-field test

inline std::vector<float> download(CudaUniquePtr const& result, std::size_t n) {
  std::vector<float> host(n);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  if (n > 0) {
    EXPECT_EQ(cudaMemcpy(host.data(), result.get(), n * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
  }
  return host;
}

template <class T>
std::vector<float> compute(KorvexBackend<T> const& backend, std::vector<float> const& queries, float beta,
                           float epsilon = kDefault) {
  const DeviceCopy<float> device_queries(queries);
  const std::size_t q = queries.size() / 3;
  return download(backend.compute(device_queries.get(), q, beta, epsilon, 0), q);
}

template <class T>
std::vector<float> brute_force(KorvexBackend<T> const& backend, std::vector<float> const& queries,
                               float epsilon = kDefault) {
  const DeviceCopy<float> device_queries(queries);
  const std::size_t q = queries.size() / 3;
  return download(backend.brute_force(device_queries.get(), q, epsilon, 0), q);
}

inline bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline void expect_same_bits(std::vector<float> const& actual, std::vector<float> const& expected,
                             std::string const& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    ASSERT_TRUE(same_bits(actual[i], expected[i]))
        << what << ": query " << i << " " << actual[i] << " vs " << expected[i];
  }
}

// ---- geometry ----

/// Clusters of 32 coincident points in nested octants of [-1, 0]³: at each of `levels` levels, seven octants
/// hold two clusters near opposite corners and the octant at the maximum corner holds the next level (the last
/// one two clusters). Most 8-wide nodes then hold seven small nodes and, in a high slot, the deep one.
inline std::vector<float> nested_octant_points(unsigned levels) {
  std::mt19937 rng(levels);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::vector<float> rows;
  auto add_cluster = [&](float x, float y, float z) {
    const float n[3] = {gauss(rng), gauss(rng), gauss(rng)};
    for (int i = 0; i < 32; ++i) rows.insert(rows.end(), {x, y, z, 1e-3f * n[0], 1e-3f * n[1], 1e-3f * n[2]});
  };
  float origin = -1.0f, side = 1.0f;
  for (unsigned level = 0; level < levels; ++level) {
    const float half = side / 2;
    for (int octant = 0; octant < 8; ++octant) {
      const float corner[3] = {origin + half * (octant & 1), origin + half * ((octant >> 1) & 1),
                               origin + half * ((octant >> 2) & 1)};
      if (octant == 7 && level + 1 < levels) continue;  // the next level
      for (float t : {0.02f, 0.98f}) add_cluster(corner[0] + t * half, corner[1] + t * half, corner[2] + t * half);
    }
    origin += half;
    side = half;
  }
  return rows;
}


/// Axis-aligned bounds of the positions in rows of `stride` floats (positions at offsets 0, 3, 6 up to
/// `stride` for triangles, 0 for points).
struct Bounds {
  float lo[3] = {1e30f, 1e30f, 1e30f};
  float hi[3] = {-1e30f, -1e30f, -1e30f};
};

inline Bounds bounds_of(std::vector<float> const& rows, std::size_t stride, std::size_t vertices_per_row) {
  Bounds b;
  for (std::size_t r = 0; r < rows.size(); r += stride) {
    for (std::size_t v = 0; v < vertices_per_row; ++v) {
      for (int k = 0; k < 3; ++k) {
        b.lo[k] = std::min(b.lo[k], rows[r + 3 * v + k]);
        b.hi[k] = std::max(b.hi[k], rows[r + 3 * v + k]);
      }
    }
  }
  return b;
}

inline std::vector<float> uniform_queries(Bounds const& b, unsigned q, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> queries;
  for (unsigned i = 0; i < q; ++i) {
    for (int k = 0; k < 3; ++k) queries.push_back(b.lo[k] + (b.hi[k] - b.lo[k]) * unit(rng));
  }
  return queries;
}

inline float diagonal(Bounds const& b) {
  float d2 = 0.0f;
  for (int k = 0; k < 3; ++k) d2 += (b.hi[k] - b.lo[k]) * (b.hi[k] - b.lo[k]);
  return std::sqrt(d2);
}

/// Points on random triangles (or at random points) moved off the surface along its normal by ±0.1 % to ±1 %
/// of the bounding-box diagonal.
inline std::vector<float> near_surface_queries(std::vector<float> const& rows, bool triangles, float size, unsigned q,
                                               unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const std::size_t stride = triangles ? 9 : 6;
  const std::size_t count = rows.size() / stride;
  std::vector<float> queries;
  for (unsigned i = 0; i < q; ++i) {
    const float* r = &rows[stride * std::min<std::size_t>(count - 1, static_cast<std::size_t>(unit(rng) * count))];
    float point[3], normal[3];
    if (triangles) {
      float a = unit(rng), b = unit(rng);
      if (a + b > 1.0f) a = 1.0f - a, b = 1.0f - b;
      const float e1[3] = {r[3] - r[0], r[4] - r[1], r[5] - r[2]}, e2[3] = {r[6] - r[0], r[7] - r[1], r[8] - r[2]};
      for (int k = 0; k < 3; ++k) point[k] = r[k] + a * e1[k] + b * e2[k];
      normal[0] = e1[1] * e2[2] - e1[2] * e2[1];
      normal[1] = e1[2] * e2[0] - e1[0] * e2[2];
      normal[2] = e1[0] * e2[1] - e1[1] * e2[0];
    } else {
      for (int k = 0; k < 3; ++k) point[k] = r[k], normal[k] = r[3 + k];
    }
    const float length = std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
    const float offset = size * (0.001f + 0.009f * unit(rng)) * (unit(rng) < 0.5f ? -1.0f : 1.0f);
    for (int k = 0; k < 3; ++k) queries.push_back(point[k] + offset * normal[k] / length);
  }
  return queries;
}

/// q queries uniform in the rows' box grown by a tenth of its diagonal on every side, then q near the surface.
inline std::vector<float> padded_box_and_near_queries(std::vector<float> const& rows, bool triangles, unsigned q,
                                                      unsigned seed) {
  Bounds box = bounds_of(rows, triangles ? 9 : 6, triangles ? 3 : 1);
  const float size = diagonal(box);
  for (int k = 0; k < 3; ++k) box.lo[k] -= 0.1f * size, box.hi[k] += 0.1f * size;
  std::vector<float> queries = uniform_queries(box, q, seed);
  const std::vector<float> near = near_surface_queries(rows, triangles, size, q, seed + 1);
  queries.insert(queries.end(), near.begin(), near.end());
  return queries;
}

/// A closed surface of the accuracy table: triangle rows (N × 9) or oriented points (N × 6).
struct Surface {
  std::string name;
  bool triangles;
  std::vector<float> rows;
};

struct ErrorStats {
  double mean = 0.0;
  double max = 0.0;
};

inline ErrorStats error_stats(std::vector<float> const& approximate, std::vector<float> const& exact) {
  ErrorStats stats;
  for (std::size_t i = 0; i < exact.size(); ++i) {
    const double e = std::abs(double(approximate[i]) - double(exact[i]));
    stats.mean += e / exact.size();
    stats.max = std::max(stats.max, e);
  }
  return stats;
}

inline double inside_agreement(std::vector<float> const& approximate, std::vector<float> const& exact) {
  std::size_t agree = 0;
  for (std::size_t i = 0; i < exact.size(); ++i) agree += (approximate[i] > 0.5f) == (exact[i] > 0.5f);
  return double(agree) / exact.size();
}

inline constexpr float kTableBetas[] = {1.0f, 2.0f, 2.3f, 3.0f, 4.0f};

/// The first n elements of an array of elements of per_element floats each.
inline std::vector<float> first(std::vector<float> const& values, std::size_t n, std::size_t per_element) {
  return std::vector<float>(values.begin(), values.begin() + n * per_element);
}

/// Prints the table of mean and maximum errors of compute against brute_force for the betas of kTableBetas,
/// over 1000 queries uniform in the bounding box and 500 near the surface, and checks that the error falls as
/// beta grows, that inside/outside agrees for at least 99.9 % of 2000 uniform queries at the default beta, and
/// that a beta that approximates nothing agrees to float accuracy.
template <class T>
void check_accuracy(KorvexBackend<T> const& backend, Surface const& surface) {
  const Bounds box = bounds_of(surface.rows, surface.triangles ? 9 : 6, surface.triangles ? 3 : 1);
  const std::vector<float> all_uniform = uniform_queries(box, 2000, 21);
  const std::vector<float> exact_all_uniform = brute_force(backend, all_uniform);
  const std::vector<float> uniform = first(all_uniform, 1000, 3), exact_uniform = first(exact_all_uniform, 1000, 1);
  const std::vector<float> near = near_surface_queries(surface.rows, surface.triangles, diagonal(box), 500, 22);
  const std::vector<float> exact_near = brute_force(backend, near);

  std::printf("%-24s N = %zu\n  beta   uniform mean / max       near-surface mean / max\n", surface.name.c_str(),
              backend.point_count());
  ErrorStats previous_uniform{1e30, 1e30}, previous_near{1e30, 1e30};
  for (float beta : kTableBetas) {
    const ErrorStats u = error_stats(compute(backend, uniform, beta), exact_uniform);
    const ErrorStats s = error_stats(compute(backend, near, beta), exact_near);
    std::printf("  %-4.1f   %.2e / %.2e      %.2e / %.2e\n", beta, u.mean, u.max, s.mean, s.max);
    EXPECT_LT(u.mean, previous_uniform.mean) << "beta " << beta;
    EXPECT_LT(s.mean, previous_near.mean) << "beta " << beta;
    previous_uniform = u;
    previous_near = s;
  }
  EXPECT_LT(previous_uniform.max, 0.05);

  const double agreement = inside_agreement(compute(backend, all_uniform, kDefault), exact_all_uniform);
  std::printf("  inside/outside agreement at the default beta: %.3f %%\n", 100.0 * agreement);
  EXPECT_GE(agreement, 0.999);

  // Nothing approximated: every cluster summed exactly, so float accuracy (not bit equality: the butterfly
  // order and no compensation). On 200 queries of each kind, as every cluster costs its full sum.
  EXPECT_LT(error_stats(compute(backend, first(uniform, 200, 3), kNoApproximation), first(exact_uniform, 200, 1)).max,
            2e-5);
  EXPECT_LT(error_stats(compute(backend, first(near, 200, 3), kNoApproximation), first(exact_near, 200, 1)).max, 2e-4);
}

inline void check_accuracy(Surface const& surface) {
  SCOPED_TRACE(surface.name);
  if (surface.triangles) {
    check_accuracy(*tree_checks::build_triangles(surface.rows), surface);
  } else {
    check_accuracy(*tree_checks::build_points(surface.rows), surface);
  }
}

}  // namespace query_support
