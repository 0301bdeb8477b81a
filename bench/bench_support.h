#pragma once
// What the benchmarks share: best-of-three timing, a sphere of triangles, and device copies.
#include <cuda_runtime.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <functional>
#include <numbers>
#include <vector>

namespace bench {

inline constexpr int kRepetitions = 3;

/// Seconds of the fastest of kRepetitions runs.
inline double best_seconds(const std::function<void()>& run) {
  double best = 1e300;
  for (int r = 0; r < kRepetitions; ++r) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Exactly `count` triangles (9 floats each) on a latitude-longitude unit sphere.
inline std::vector<float> sphere_triangles(std::size_t count) {
  const auto segments = std::max<std::size_t>(4, static_cast<std::size_t>(std::sqrt(count / 2.0)));
  const std::size_t rings = (count + 2 * segments - 1) / (2 * segments);
  auto vertex = [&](std::vector<float>& rows, std::size_t r, std::size_t s) {
    const double theta = std::numbers::pi * r / rings, phi = 2 * std::numbers::pi * s / segments;
    rows.insert(rows.end(), {float(std::sin(theta) * std::cos(phi)), float(std::sin(theta) * std::sin(phi)),
                             float(std::cos(theta))});
  };
  std::vector<float> rows;
  for (std::size_t r = 0; r < rings; ++r) {
    for (std::size_t s = 0; s < segments; ++s) {
      vertex(rows, r, s), vertex(rows, r + 1, s), vertex(rows, r + 1, s + 1);
      vertex(rows, r, s), vertex(rows, r + 1, s + 1), vertex(rows, r, s + 1);
    }
  }
  rows.resize(9 * count);
  return rows;
}

/// A device copy of `host` (cudaMalloc; the caller frees it).
inline float* to_device(const std::vector<float>& host) {
  float* device = nullptr;
  cudaMalloc(&device, host.size() * sizeof(float));
  cudaMemcpy(device, host.data(), host.size() * sizeof(float), cudaMemcpyHostToDevice);
  return device;
}

}  // namespace bench
