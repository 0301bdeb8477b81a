// Queries per second of the backend's compute (tree traversal, default beta) beside brute_force, on spheres of
// 10^4 to 10^6 triangles with queries spread uniformly in the sphere's bounding box.
//   bench_query [max_triangles] [max_queries]
// brute_force, which costs queries × triangles contributions, is timed on a sample of the queries.
#include <cuda_runtime.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "bench_support.h"
#include "korvex_cuda.h"

namespace {

using bench::best_seconds;
using bench::sphere_triangles;
using bench::to_device;

constexpr float kDefault = -1.0f;
constexpr double kBruteForceContributions = 2e8;  // work of the brute-force sample

std::vector<float> uniform_queries(std::size_t count) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
  std::vector<float> queries(3 * count);
  for (float& c : queries) c = coordinate(rng);
  return queries;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t max_triangles = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t max_queries = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  const std::vector<float> all_queries = uniform_queries(max_queries);
  float* queries = to_device(all_queries);

  std::printf("%12s %10s %14s %14s %18s\n", "triangles", "queries", "build [s]", "compute [q/s]", "brute_force [q/s]");
  for (std::size_t n = 10000; n <= max_triangles; n *= 10) {
    const std::vector<float> rows = sphere_triangles(n);
    const std::size_t triangles = rows.size() / 9;
    float* soup = to_device(rows);
    std::unique_ptr<KorvexBackend<Triangle>> backend;
    const double build = best_seconds([&] {
      backend.reset();
      backend = KorvexBackend<Triangle>::CreateFromTriangles(soup, triangles, 0);
      cudaDeviceSynchronize();
    });
    const std::size_t sample = std::max<std::size_t>(
        1, std::min<std::size_t>(max_queries, static_cast<std::size_t>(kBruteForceContributions / triangles)));
    const double exact = best_seconds([&] {
      const CudaUniquePtr result = backend->brute_force(queries, sample, kDefault, 0);
      cudaDeviceSynchronize();
    });
    for (std::size_t q = 100000; q <= max_queries; q *= 10) {
      const double approximate = best_seconds([&] {
        const CudaUniquePtr result = backend->compute(queries, q, kDefault, kDefault, 0);
        cudaDeviceSynchronize();
      });
      std::printf("%12zu %10zu %14.3f %14.3e %18.3e\n", triangles, q, build, q / approximate, sample / exact);
    }
    backend.reset();
    cudaFree(soup);
  }
  cudaFree(queries);
  return 0;
}
