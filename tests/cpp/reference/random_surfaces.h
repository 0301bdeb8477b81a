#pragma once
// Test support: random triangle soups and point clouds, the same for a given seed.
#include <cstddef>
#include <random>
#include <vector>

namespace reference {

/// `count` small triangles (N x 9 floats): a corner uniform in [-spread, spread]^3, the other two within
/// 0.05 spread of it.
inline std::vector<float> random_triangles(std::size_t count, unsigned seed, float spread) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> corner(-spread, spread), edge(-0.05f * spread, 0.05f * spread);
  std::vector<float> rows;
  for (std::size_t t = 0; t < count; ++t) {
    const float base[3] = {corner(random), corner(random), corner(random)};
    for (int v = 0; v < 3; ++v) {
      for (int k = 0; k < 3; ++k) rows.push_back(base[k] + (v == 0 ? 0.0f : edge(random)));
    }
  }
  return rows;
}

/// `count` points with normals (N x 6 floats): normally distributed positions, small uniform normals.
inline std::vector<float> random_points(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> coordinate(0.0f, 3.0f);
  std::uniform_real_distribution<float> normal(-0.2f, 0.2f);
  std::vector<float> rows;
  for (std::size_t i = 0; i < count; ++i) {
    for (int k = 0; k < 3; ++k) rows.push_back(coordinate(random));
    for (int k = 0; k < 3; ++k) rows.push_back(normal(random));
  }
  return rows;
}

}  // namespace reference
