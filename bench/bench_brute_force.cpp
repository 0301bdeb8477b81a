// Brute-force contributions per second: the kernel on the device beside a plain scalar loop over the same
// contributions (same primitives, same Kahan sums) on all host cores; point clouds at an epsilon that smooths
// the nearest pairs and at epsilon 0.
//   bench_brute_force [primitives] [queries]
#include <cuda_runtime.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "geometry.h"
#include "kernels/brute_force.h"

namespace {

using bench::best_seconds;

// Triangles of a latitude-longitude unit sphere, about `count` of them.
std::vector<Triangle> sphere_triangles(unsigned count) {
  // Rounding down can give fewer triangles than asked: 10000 makes 100 segments and 50 rings,
  // exactly 10000, while 1000 makes 31 and 16, or 992. The lower limits still give a closed shape
  // of 16 triangles for tiny counts.
  const unsigned segments = std::max(4u, static_cast<unsigned>(std::sqrt(count)));
  const unsigned rings = std::max(2u, count / (2 * segments));
  // At r = 0 and r = rings, the poles, all s land on nearly the same point, so one triangle of
  // each pair there has almost no area but still counts as work. s = segments returns to s = 0 up
  // to rounding, which closes the seam.
  auto point = [&](unsigned r, unsigned s) {
    const double theta = std::numbers::pi * r / rings, phi = 2 * std::numbers::pi * s / segments;
    return Vec3{float(std::sin(theta) * std::cos(phi)), float(std::sin(theta) * std::sin(phi)), float(std::cos(theta))};
  };
  std::vector<Triangle> triangles;
  for (unsigned r = 0; r < rings; ++r) {
    for (unsigned s = 0; s < segments; ++s) {
      triangles.push_back({point(r, s), point(r + 1, s), point(r + 1, s + 1)});
      triangles.push_back({point(r, s), point(r + 1, s + 1), point(r, s + 1)});
    }
  }
  return triangles;
}

// Points on the unit sphere with area-scaled outward normals.
std::vector<PointNormal> sphere_points(unsigned count) {
  std::vector<PointNormal> points;
  const double golden = std::numbers::pi * (3.0 - std::sqrt(5.0));
  const float area = float(4 * std::numbers::pi / count);
  for (unsigned i = 0; i < count; ++i) {
    // z takes the middles of `count` equal slices: 0.75, 0.25, -0.25 and -0.75 for four points.
    // Equal slices of a sphere have equal area, so one area fits all points, and |z| < 1 keeps the
    // square root real.
    const double z = 1.0 - 2.0 * (i + 0.5) / count, ring = std::sqrt(1.0 - z * z);
    const Vec3 n{float(ring * std::cos(golden * i)), float(ring * std::sin(golden * i)), float(z)};
    points.push_back({n, n * area});
  }
  return points;
}

// The structure-of-arrays buffer the kernels read: component k of primitive i at k·N + i.
template <class T>
std::vector<float> structure_of_arrays(const std::vector<T>& primitives) {
  // T has to consist of floats alone, without padding, because it is read below as a flat float
  // array.
  constexpr std::size_t components = sizeof(T) / sizeof(float);
  std::vector<float> soa(components * primitives.size());
  for (std::size_t i = 0; i < primitives.size(); ++i) {
    const float* values = reinterpret_cast<const float*>(&primitives[i]);
    for (std::size_t k = 0; k < components; ++k) soa[k * primitives.size() + i] = values[k];
  }
  return soa;
}

// Host reference for the device result: each query gets a compensated sum over all primitives. The
// caller sizes `out` to the number of queries; threads need no lock because no two of them write
// the same element.
template <class T>
void plain_loop(const std::vector<T>& primitives, const std::vector<Vec3>& queries, float epsilon,
                std::vector<float>& out) {
  // Epsilon 0 becomes an infinite inverse here.
  const float inv_epsilon = 1.0f / epsilon;
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    // w is captured by value, since the loop changes it while earlier threads run.
    threads.emplace_back([&, w] {
      for (std::size_t i = w; i < queries.size(); i += workers) {
        float sum = 0, comp = 0;
        for (const T& primitive : primitives) {
          const float y = primitive.contributionToQuery(queries[i], inv_epsilon) - comp;
          const float t = sum + y;
          // comp is what rounding added beyond y, negative when part of y was lost, and is taken
          // off the next term. At sum = 16777216 a term of 1 leaves t unchanged and comp = -1, so
          // the next 1 enters as 2 and t reaches 16777218. Compiler options that reorder float
          // arithmetic could cancel it to 0.
          comp = (t - sum) - y;
          sum = t;
        }
        out[i] = sum;
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

template <class T>
void run(const char* name, const std::vector<T>& primitives, const std::vector<Vec3>& queries, float epsilon) {
  const std::vector<float> soa = structure_of_arrays(primitives);
  float* geometry = nullptr;
  Vec3* device_queries = nullptr;
  float* out = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&geometry), soa.size() * sizeof(float));
  cudaMalloc(reinterpret_cast<void**>(&device_queries), queries.size() * sizeof(Vec3));
  cudaMalloc(reinterpret_cast<void**>(&out), queries.size() * sizeof(float));
  cudaMemcpy(geometry, soa.data(), soa.size() * sizeof(float), cudaMemcpyHostToDevice);
  cudaMemcpy(device_queries, queries.data(), queries.size() * sizeof(Vec3), cudaMemcpyHostToDevice);

  const unsigned q = unsigned(queries.size()), n = unsigned(primitives.size());
  const double device = best_seconds([&] {
    compute_brute_force<T>(device_queries, geometry, q, n, out, epsilon, 0);
    // The launch may return before the kernel ends; without this wait the clock would miss work.
    cudaDeviceSynchronize();
  });
  std::vector<float> plain_out(queries.size());
  const double plain = best_seconds([&] { plain_loop(primitives, queries, epsilon, plain_out); });

  std::vector<float> device_out(queries.size());
  cudaMemcpy(device_out.data(), out, queries.size() * sizeof(float), cudaMemcpyDeviceToHost);
  double difference = 0;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    difference = std::max(difference, double(std::abs(device_out[i] - plain_out[i])));
  }
  // Taken in double because the product can pass 32 bits: 100000 queries on 100000 primitives make
  // 10^10.
  const double contributions = double(q) * n;
  std::printf(
      "%-12s eps=%-6g N=%-8u Q=%-8u device %8.3f G/s   plain loop %8.3f G/s   device/plain time %.2f   "
      "max |diff| %.2g\n",
      name, epsilon, n, q, contributions / device * 1e-9, contributions / plain * 1e-9, device / plain, difference);
  cudaFree(geometry);
  cudaFree(device_queries);
  cudaFree(out);
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned primitives = argc > 1 ? unsigned(std::atoi(argv[1])) : 10000;
  const unsigned query_count = argc > 2 ? unsigned(std::atoi(argv[2])) : 16384;
  std::mt19937 rng(1);
  // The cube reaches beyond the unit sphere, so queries can fall both inside and outside it.
  std::uniform_real_distribution<float> coordinate(-1.5f, 1.5f);
  std::vector<Vec3> queries(query_count);
  for (Vec3& q : queries) q = {coordinate(rng), coordinate(rng), coordinate(rng)};
  std::printf("brute force on %u host threads (goal: device within 1.5x of the plain loop)\n",
              std::thread::hardware_concurrency());
  run("Triangle", sphere_triangles(primitives), queries, 0.004f);
  // Smoothed dipoles within 2·epsilon, and the plain dipole alone (epsilon 0).
  run("PointNormal", sphere_points(primitives), queries, 0.004f);
  run("PointNormal", sphere_points(primitives), queries, 0.0f);
  return 0;
}
