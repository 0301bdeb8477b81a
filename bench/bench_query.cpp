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

#include "korvex_cuda.h"

namespace {

constexpr float kDefault = -1.0f;
constexpr int kRepetitions = 3;
constexpr double kBruteForceContributions = 2e8;  // work of the brute-force sample

double best_seconds(const std::function<void()>& run) {
  double best = 1e300;
  for (int r = 0; r < kRepetitions; ++r) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Triangle soup (9 floats per triangle) of a latitude-longitude unit sphere, about `count` triangles.
std::vector<float> sphere_triangles(std::size_t count) {
  const auto segments = std::max<std::size_t>(4, static_cast<std::size_t>(std::sqrt(double(count))));
  const std::size_t rings = std::max<std::size_t>(2, count / (2 * segments));
  auto add = [](std::vector<float>& rows, std::size_t r, std::size_t s, std::size_t rings, std::size_t segments) {
    const double theta = std::numbers::pi * r / rings, phi = 2 * std::numbers::pi * s / segments;
    rows.insert(rows.end(), {float(std::sin(theta) * std::cos(phi)), float(std::sin(theta) * std::sin(phi)),
                             float(std::cos(theta))});
  };
  std::vector<float> rows;
  for (std::size_t r = 0; r < rings; ++r) {
    for (std::size_t s = 0; s < segments; ++s) {
      add(rows, r, s, rings, segments), add(rows, r + 1, s, rings, segments), add(rows, r + 1, s + 1, rings, segments);
      add(rows, r, s, rings, segments), add(rows, r + 1, s + 1, rings, segments), add(rows, r, s + 1, rings, segments);
    }
  }
  return rows;
}

std::vector<float> uniform_queries(std::size_t count) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
  std::vector<float> queries(3 * count);
  for (float& c : queries) c = coordinate(rng);
  return queries;
}

float* to_device(const std::vector<float>& host) {
  float* device = nullptr;
  cudaMalloc(&device, host.size() * sizeof(float));
  cudaMemcpy(device, host.data(), host.size() * sizeof(float), cudaMemcpyHostToDevice);
  return device;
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
