// The baseline that bench_vs_libigl.py measures brute_force against: a plain scalar loop of the same exact
// formulas (solid angle of each triangle, plain dipole of each point, compensated float sum), parallel over
// queries with OpenMP. Built by the benchmark as a shared library without auto-vectorisation.
#include <cmath>
#include <cstdint>

namespace {

struct Vec {
  float x, y, z;
};

Vec minus(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
float dot(Vec a, Vec b) { return std::fmaf(a.z, b.z, std::fmaf(a.x, b.x, a.y * b.y)); }
Vec cross(Vec a, Vec b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
Vec row(const float* p) { return {p[0], p[1], p[2]}; }

/// Signed solid angle over 4π (van Oosterom and Strackee 1983).
float triangle_term(const float* t, Vec q) {
  const Vec a = minus(row(t), q), b = minus(row(t + 3), q), c = minus(row(t + 6), q);
  const float la = std::sqrt(dot(a, a)), lb = std::sqrt(dot(b, b)), lc = std::sqrt(dot(c, c));
  const float det = dot(a, cross(b, c));
  const float denom = std::fmaf(la, dot(b, c), std::fmaf(lb, dot(a, c), std::fmaf(la * lb, lc, dot(a, b) * lc)));
  if (std::fabs(denom) < 1e-12f) return 0.5f;
  return std::atan2(det, denom) * 0.15915494f;
}

/// Dipole of moment n (the area-scaled normal) at p, over 4π r³; 0 closer than 1e-9.
float point_term(const float* p, const float* n, Vec q) {
  const Vec d = minus(row(p), q);
  const float r2 = dot(d, d);
  if (r2 < 1e-18f) return 0.0f;
  return dot(d, row(n)) * 0.07957747f / (r2 * std::sqrt(r2));
}

template <class Term>
void sum_over_primitives(std::int64_t primitives, const float* queries, std::int64_t query_count, float* out,
                         Term term) {
#pragma omp parallel for schedule(dynamic, 16)
  for (std::int64_t i = 0; i < query_count; ++i) {
    const Vec q = row(queries + 3 * i);
    float sum = 0.0f, compensation = 0.0f;
    for (std::int64_t j = 0; j < primitives; ++j) {
      const float y = term(j, q) - compensation;
      const float t = sum + y;
      compensation = (t - sum) - y;
      sum = t;
    }
    out[i] = sum;
  }
}

}  // namespace

/// out[i] = winding number at queries[i] (query_count × 3) of the triangles (count × 9, vertex rows).
extern "C" void scalar_triangle_winding_numbers(const float* triangles, std::int64_t count, const float* queries,
                                                std::int64_t query_count, float* out) {
  sum_over_primitives(count, queries, query_count, out,
                      [&](std::int64_t j, Vec q) { return triangle_term(triangles + 9 * j, q); });
}

/// out[i] = winding number at queries[i] of the points (count × 3) with area-scaled normals (count × 3).
extern "C" void scalar_point_winding_numbers(const float* points, const float* scaled_normals, std::int64_t count,
                                             const float* queries, std::int64_t query_count, float* out) {
  sum_over_primitives(count, queries, query_count, out,
                      [&](std::int64_t j, Vec q) { return point_term(points + 3 * j, scaled_normals + 3 * j, q); });
}
