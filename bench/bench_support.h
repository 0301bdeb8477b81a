#pragma once
// What the benchmarks share: best-of-three timing, a sphere of triangles, OFF meshes, query sets and device
// copies.
#include <cuda_runtime.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <utility>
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

/// Uniform queries in the box of `positions` (3 floats each) padded by 10 %, and the positions moved by
/// ±0.1 % to ±1 % of the diagonal in a random direction.
inline std::pair<std::vector<float>, std::vector<float>> query_sets(std::vector<float> const& positions, std::size_t q) {
  float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
  for (std::size_t i = 0; i < positions.size(); i += 3) {
    for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], positions[i + k]), hi[k] = std::max(hi[k], positions[i + k]);
  }
  const float diagonal = std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                                   (hi[2] - lo[2]) * (hi[2] - lo[2]));
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::vector<float> uniform, near;
  for (std::size_t i = 0; i < q; ++i) {
    for (int k = 0; k < 3; ++k) uniform.push_back(lo[k] - 0.1f * diagonal + 1.2f * (hi[k] - lo[k]) * unit(rng));
    const std::size_t p =
        std::min(positions.size() / 3 - 1, static_cast<std::size_t>(unit(rng) * positions.size() / 3));
    const float d[3] = {gauss(rng), gauss(rng), gauss(rng)};
    const float scale = diagonal * (0.001f + 0.009f * unit(rng)) / std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    for (int k = 0; k < 3; ++k) near.push_back(positions[3 * p + k] + scale * d[k]);
  }
  return {uniform, near};
}

/// The triangles (9 floats each) of an OFF mesh of triangles; empty when it cannot be read.
inline std::vector<float> read_off_triangles(std::string const& path) {
  std::ifstream in(path);
  std::string header;
  std::size_t v = 0, f = 0, e = 0;
  if (!(in >> header >> v >> f >> e)) return {};
  std::vector<float> vertices(3 * v);
  for (float& c : vertices) in >> c;
  std::vector<float> rows;
  for (std::size_t i = 0; i < f; ++i) {
    std::size_t n = 0, a = 0, b = 0, c = 0;
    in >> n >> a >> b >> c;
    for (std::size_t index : {a, b, c}) rows.insert(rows.end(), &vertices[3 * index], &vertices[3 * index] + 3);
  }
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
