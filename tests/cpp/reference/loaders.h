#pragma once
// Readers for the real test data (Debian's libcgal-demo, extracted by scripts/fetch_test_data.sh):
// OFF meshes (polygons split into triangle fans) and XYZ point clouds (x y z nx ny nz per line).
#include <array>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "reference/meshes.h"

namespace reference {

#ifdef KORVEX_TEST_DATA_DIR
/// Path of a file under tests/data, e.g. "meshes/elephant.off".
inline std::string test_data_path(const std::string& relative) {
  return std::string(KORVEX_TEST_DATA_DIR) + "/" + relative;
}
#endif

/// Message for a test that skips because its data file is missing.
inline std::string missing_data_message(const std::string& path) {
  return "test data " + path + " is missing: run scripts/fetch_test_data.sh (needs Debian's libcgal-demo)";
}

/// The mesh of an OFF file, or nothing when the file is missing or malformed.
inline std::optional<Mesh> load_off(const std::string& path) {
  std::ifstream in(path);
  std::string header;
  if (!(in >> header) || header != "OFF") return std::nullopt;
  std::size_t vertex_count = 0, face_count = 0, edge_count = 0;
  if (!(in >> vertex_count >> face_count >> edge_count)) return std::nullopt;
  Mesh mesh;
  mesh.vertices.resize(vertex_count);
  for (auto& v : mesh.vertices) {
    if (!(in >> v[0] >> v[1] >> v[2])) return std::nullopt;
  }
  for (std::size_t f = 0; f < face_count; ++f) {
    std::size_t corners = 0;
    if (!(in >> corners) || corners < 3) return std::nullopt;
    std::vector<unsigned> polygon(corners);
    for (auto& index : polygon) {
      if (!(in >> index) || index >= vertex_count) return std::nullopt;
    }
    for (std::size_t k = 1; k + 1 < corners; ++k) mesh.faces.push_back({polygon[0], polygon[k], polygon[k + 1]});
    std::string rest_of_line;  // optional face colour
    std::getline(in, rest_of_line);
  }
  return mesh;
}

/// N x 6 floats (position, normal) of an XYZ file, or nothing when the file is missing or malformed.
inline std::optional<std::vector<float>> load_xyz(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::vector<float> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::array<float, 6> values;
    std::size_t read = 0;
    while (read < 6 && fields >> values[read]) ++read;
    if (read == 0) continue;
    if (read != 6) return std::nullopt;
    rows.insert(rows.end(), values.begin(), values.end());
  }
  return rows;
}

}  // namespace reference
