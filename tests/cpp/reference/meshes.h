#pragma once
// Generated test geometry. Closed meshes have counter-clockwise faces seen from outside (winding number 1
// inside, 0 outside); open shapes have a boundary. Point clouds carry area-scaled outward normals.
#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace reference {

/// Indexed triangle mesh in float, as the library's inputs are.
struct Mesh {
  std::vector<std::array<float, 3>> vertices;
  std::vector<std::array<unsigned, 3>> faces;
};

/// Triangle soup of a mesh: N x 9 floats, (p0, p1, p2) per row.
inline std::vector<float> triangle_rows(const Mesh& mesh) {
  std::vector<float> rows;
  rows.reserve(mesh.faces.size() * 9);
  for (const auto& face : mesh.faces) {
    for (unsigned v : face) rows.insert(rows.end(), mesh.vertices[v].begin(), mesh.vertices[v].end());
  }
  return rows;
}

/// Structure-of-arrays copy of N rows of `components` floats: component k of row i at k·N + i.
inline std::vector<float> to_soa(const std::vector<float>& rows, std::size_t components) {
  const std::size_t n = rows.size() / components;
  std::vector<float> soa(rows.size());
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < components; ++k) soa[k * n + i] = rows[i * components + k];
  }
  return soa;
}

/// Latitude-longitude sphere: `rings` bands of `segments` quads, triangle fans at the poles.
inline Mesh sphere(double radius, unsigned rings, unsigned segments, std::array<double, 3> center = {0, 0, 0}) {
  Mesh mesh;
  auto add = [&](double theta, double phi) {
    mesh.vertices.push_back({static_cast<float>(center[0] + radius * std::sin(theta) * std::cos(phi)),
                             static_cast<float>(center[1] + radius * std::sin(theta) * std::sin(phi)),
                             static_cast<float>(center[2] + radius * std::cos(theta))});
  };
  add(0.0, 0.0);  // north pole, index 0
  for (unsigned r = 1; r < rings; ++r) {
    for (unsigned s = 0; s < segments; ++s) add(std::numbers::pi * r / rings, 2.0 * std::numbers::pi * s / segments);
  }
  add(std::numbers::pi, 0.0);  // south pole
  const unsigned south = static_cast<unsigned>(mesh.vertices.size() - 1);
  auto ring_vertex = [&](unsigned r, unsigned s) { return 1 + (r - 1) * segments + s % segments; };
  for (unsigned s = 0; s < segments; ++s) {
    mesh.faces.push_back({0, ring_vertex(1, s), ring_vertex(1, s + 1)});
    for (unsigned r = 1; r + 1 < rings; ++r) {
      const unsigned a = ring_vertex(r, s), b = ring_vertex(r + 1, s), c = ring_vertex(r + 1, s + 1),
                     d = ring_vertex(r, s + 1);
      mesh.faces.push_back({a, b, c});
      mesh.faces.push_back({a, c, d});
    }
    mesh.faces.push_back({ring_vertex(rings - 1, s), south, ring_vertex(rings - 1, s + 1)});
  }
  return mesh;
}

/// Torus around the z axis: tube of radius `minor` at distance `major` from the axis.
inline Mesh torus(double major, double minor, unsigned around, unsigned tube) {
  Mesh mesh;
  for (unsigned i = 0; i < around; ++i) {
    const double u = 2.0 * std::numbers::pi * i / around;
    for (unsigned j = 0; j < tube; ++j) {
      const double v = 2.0 * std::numbers::pi * j / tube;
      const double w = major + minor * std::cos(v);
      mesh.vertices.push_back({static_cast<float>(w * std::cos(u)), static_cast<float>(w * std::sin(u)),
                               static_cast<float>(minor * std::sin(v))});
    }
  }
  auto vertex = [&](unsigned i, unsigned j) { return (i % around) * tube + j % tube; };
  for (unsigned i = 0; i < around; ++i) {
    for (unsigned j = 0; j < tube; ++j) {
      mesh.faces.push_back({vertex(i, j), vertex(i + 1, j), vertex(i + 1, j + 1)});
      mesh.faces.push_back({vertex(i, j), vertex(i + 1, j + 1), vertex(i, j + 1)});
    }
  }
  return mesh;
}

/// Axis-aligned cube [lo, hi]^3, each face split into n x n quads (vertices not shared between faces).
inline Mesh cube(float lo, float hi, unsigned n) {
  Mesh mesh;
  // Each face: an origin corner and two edge directions whose cross product points outward.
  const int faces[6][3][3] = {
      {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}, {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},  // z = lo, z = hi
      {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}, {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}},  // y = lo, y = hi
      {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},  // x = lo, x = hi
  };
  for (const auto& face : faces) {
    const unsigned base = static_cast<unsigned>(mesh.vertices.size());
    for (unsigned i = 0; i <= n; ++i) {
      for (unsigned j = 0; j <= n; ++j) {
        std::array<float, 3> p;
        for (int k = 0; k < 3; ++k) {
          const double t = face[0][k] + face[1][k] * double(i) / n + face[2][k] * double(j) / n;
          p[k] = static_cast<float>(lo + (hi - lo) * t);
        }
        mesh.vertices.push_back(p);
      }
    }
    for (unsigned i = 0; i < n; ++i) {
      for (unsigned j = 0; j < n; ++j) {
        const unsigned a = base + i * (n + 1) + j, b = a + n + 1;
        mesh.faces.push_back({a, b, b + 1});
        mesh.faces.push_back({a, b + 1, a + 1});
      }
    }
  }
  return mesh;
}

/// Open shape: the unit square [0, 1]^2 in the plane z = 0, front facing +z, split into n x n quads.
inline Mesh square(unsigned n) {
  Mesh mesh;
  for (unsigned i = 0; i <= n; ++i) {
    for (unsigned j = 0; j <= n; ++j) mesh.vertices.push_back({float(i) / n, float(j) / n, 0.0f});
  }
  for (unsigned i = 0; i < n; ++i) {
    for (unsigned j = 0; j < n; ++j) {
      const unsigned a = i * (n + 1) + j, b = a + n + 1;
      mesh.faces.push_back({a, b, b + 1});
      mesh.faces.push_back({a, b + 1, a + 1});
    }
  }
  return mesh;
}

/// Open shape: the upper half (z ≥ 0) of sphere(radius, rings, segments) with an even ring count.
inline Mesh hemisphere(double radius, unsigned rings, unsigned segments) {
  Mesh mesh = sphere(radius, rings, segments);
  std::vector<std::array<unsigned, 3>> upper;
  for (const auto& face : mesh.faces) {
    bool above = true;
    for (unsigned v : face) above = above && mesh.vertices[v][2] >= -1e-6f * static_cast<float>(radius);
    if (above) upper.push_back(face);
  }
  mesh.faces = upper;
  return mesh;
}

/// Oriented points on a sphere (Fibonacci spiral): N x 6 floats, position then outward normal scaled by the
/// area each point stands for (4πr²/N).
inline std::vector<float> sphere_points(double radius, unsigned count, std::array<double, 3> center = {0, 0, 0}) {
  std::vector<float> rows;
  rows.reserve(6 * count);
  const double golden = std::numbers::pi * (3.0 - std::sqrt(5.0));
  const double area = 4.0 * std::numbers::pi * radius * radius / count;
  for (unsigned i = 0; i < count; ++i) {
    const double z = 1.0 - 2.0 * (i + 0.5) / count;
    const double ring = std::sqrt(1.0 - z * z);
    const double n[3] = {ring * std::cos(golden * i), ring * std::sin(golden * i), z};
    for (int k = 0; k < 3; ++k) rows.push_back(static_cast<float>(center[k] + radius * n[k]));
    for (int k = 0; k < 3; ++k) rows.push_back(static_cast<float>(area * n[k]));
  }
  return rows;
}

}  // namespace reference
