// Queries per second of compute (default beta) and brute_force on one surface in different units and places:
// a sphere of triangles and a point cloud on it at unit size, scaled by 1000, and scaled by 1000 and moved to
// 1e5, with queries spread uniformly in the surface's bounding box. The build-time frame maps queries into it
// on every call; this shows what that costs beside the traversal.
//   bench_placement [triangles] [queries]
#include <cuda_runtime.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "bench_support.h"
#include "korvex_cuda.h"

namespace {

using bench::best_seconds;
using bench::to_device;

constexpr float kDefault = -1.0f;
constexpr double kBruteForceContributions = 1e8;  // work of the brute-force sample

struct Placement {
  const char* name;
  double scale;
  std::array<double, 3> offset;
};

constexpr Placement kPlacements[] = {
    {"unit size", 1.0, {0, 0, 0}},
    {"x 1000", 1000.0, {0, 0, 0}},
    {"x 1000 at 1e5", 1000.0, {1e5, -1e5, 1e5}},
};

// x·scale + offset for every 3 floats, rounded once.
std::vector<float> placed(std::vector<float> values, Placement const& p) {
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = float(values[i] * p.scale + p.offset[i % 3]);
  return values;
}

std::vector<float> uniform_queries(std::size_t count) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
  std::vector<float> queries(3 * count);
  for (float& c : queries) c = coordinate(rng);
  return queries;
}

// One point per triangle at its centroid, with the triangle's area normal (scaled by scale²).
void sampled_points(std::vector<float> const& triangles, double scale, std::vector<float>& points,
                    std::vector<float>& normals) {
  for (std::size_t t = 0; t < triangles.size(); t += 9) {
    const float* v = &triangles[t];
    const double e1[3] = {v[3] - v[0], v[4] - v[1], v[5] - v[2]}, e2[3] = {v[6] - v[0], v[7] - v[1], v[8] - v[2]};
    const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    for (int k = 0; k < 3; ++k) {
      points.push_back(float((double(v[k]) + v[3 + k] + v[6 + k]) / 3.0));
      normals.push_back(float(0.5 * n[k] * scale * scale));
    }
  }
}

template <class T>
void measure(const char* kind, Placement const& p, KorvexBackend<T> const& backend, float* queries,
             std::size_t count, std::size_t primitives) {
  const double approximate = best_seconds([&] {
    const CudaUniquePtr result = backend.compute(queries, count, kDefault, kDefault, 0);
    cudaDeviceSynchronize();
  });
  const std::size_t sample = std::max<std::size_t>(1, std::min<std::size_t>(count, kBruteForceContributions / primitives));
  const double exact = best_seconds([&] {
    const CudaUniquePtr result = backend.brute_force(queries, sample, kDefault, 0);
    cudaDeviceSynchronize();
  });
  std::printf("%-16s %-10s %10zu %10zu %14.3e %18.3e\n", p.name, kind, primitives, count, count / approximate,
              sample / exact);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t triangles = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50000;
  const std::vector<float> unit_triangles = bench::sphere_triangles(triangles);
  const std::vector<float> unit_queries = uniform_queries(count);

  std::printf("%-16s %-10s %10s %10s %14s %18s\n", "placement", "surface", "primitives", "queries", "compute [q/s]",
              "brute_force [q/s]");
  for (Placement const& p : kPlacements) {
    const std::vector<float> rows = placed(unit_triangles, p);
    std::vector<float> points, normals;
    sampled_points(unit_triangles, p.scale, points, normals);
    points = placed(points, p);
    float* soup = to_device(rows);
    float* device_points = to_device(points);
    float* device_normals = to_device(normals);
    float* queries = to_device(placed(unit_queries, p));
    {
      const auto mesh = KorvexBackend<Triangle>::CreateFromTriangles(soup, triangles, 0);
      measure("triangles", p, *mesh, queries, count, triangles);
      const auto cloud = KorvexBackend<PointNormal>::CreateFromPoints(device_points, device_normals, triangles, 0);
      measure("points", p, *cloud, queries, count, triangles);
    }
    cudaFree(soup);
    cudaFree(device_points);
    cudaFree(device_normals);
    cudaFree(queries);
  }
  return 0;
}
