// The gathers of the build on the host's cores: an indexed mesh's triangles, and the Morton-sorted primitives
// into the structure-of-arrays buffer.
#include <cstddef>
#include <cstdint>

#include "build_parallel.h"
#include "native_build_stages.h"

namespace korvex::cpu_build {
namespace {

// Primitives per chunk: some 50 us of copying.
constexpr std::size_t kPrimitivesPerChunk = 16384;

}  // namespace

// Triangle i writes only its own nine floats, so chunks never overlap and need no synchronisation.
void gather_triangles(float const* vertices, unsigned const* indices, unsigned n, float* triangles) {
  for_each_range(n, kPrimitivesPerChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      for (unsigned v = 0; v < 3; ++v) {
        // The 64-bit factor keeps the offset from wrapping: in 32 bits, vertex index 1431655766
        // times 3 would come out as 2.
        const float* vertex = vertices + 3ull * indices[3 * i + v];
        for (unsigned c = 0; c < 3; ++c) triangles[9 * i + 3 * v + c] = vertex[c];
      }
    }
  });
}

// Slot i receives triangle indices[i], so indices is the sorted order and soa must hold 9n floats.
void gather_triangles_soa(float const* triangles, unsigned const* indices, float* soa, unsigned n) {
  for_each_range(n, kPrimitivesPerChunk, [&](std::size_t begin, std::size_t end) {
    for (unsigned k = 0; k < 9; ++k) {
      // Each component has its own run of n floats: with n = 1000, component 4 of slot 5 lands at
      // soa[4005].
      float* out = soa + std::uint64_t(k) * n;
      for (std::size_t i = begin; i < end; ++i) out[i] = triangles[9ull * indices[i] + k];
    }
  });
}

// One index reads both inputs, so points and normals must be parallel arrays; soa holds 6n floats.
void gather_point_normals_soa(float const* points, float const* normals, unsigned const* indices, float* soa,
                              unsigned n) {
  for_each_range(n, kPrimitivesPerChunk, [&](std::size_t begin, std::size_t end) {
    for (unsigned k = 0; k < 3; ++k) {
      float* position_out = soa + std::uint64_t(k) * n;
      // Normals take runs 3 to 5, after the three position runs.
      float* normal_out = soa + std::uint64_t(k + 3) * n;
      for (std::size_t i = begin; i < end; ++i) {
        position_out[i] = points[3ull * indices[i] + k];
        normal_out[i] = normals[3ull * indices[i] + k];
      }
    }
  });
}

}  // namespace korvex::cpu_build
