#pragma once
// 63-bit Morton codes: bit 3m of a code is bit m of the x cell, bit 3m + 1 of y, bit 3m + 2 of z, for 21-bit
// cells; bit 63 is always 0.
#include <cuda_runtime.h>

#include <cstdint>

#include "scene_params.h"

/// The low 21 bits of v, spread so that bit m lands at bit 3m.
__host__ __device__ inline std::uint64_t splitBy3(unsigned int v) {
  std::uint64_t x = v & 0x1FFFFFu;
  x = (x | x << 32) & 0x001F00000000FFFFull;
  x = (x | x << 16) & 0x001F0000FF0000FFull;
  x = (x | x << 8) & 0x100F00F00F00F00Full;
  x = (x | x << 4) & 0x10C30C30C30C30C3ull;
  x = (x | x << 2) & 0x1249249249249249ull;
  return x;
}

__host__ __device__ inline std::uint64_t morton3D_63bit(unsigned int x, unsigned int y, unsigned int z) {
  return splitBy3(x) | splitBy3(y) << 1 | splitBy3(z) << 2;
}

/// Largest cell coordinate, 2^21 - 1.
inline constexpr float kMortonCellMax = 2097151.0f;

/// Morton code of an element's centroid inside the scene box of a build. Positions outside the box, and NaN
/// coordinates, are clamped into the cell range (a NaN to cell 0).
template <class G>
struct GeometryToMorton {
  SceneParams scene;

  __host__ __device__ std::uint64_t operator()(G const& element) const {
    const Vec3 position = element.centroid();
    const Vec3 origin = Vec3::from_f16(scene.scene_box.bounds_min);
    return morton3D_63bit(cell(position.x, origin.x), cell(position.y, origin.y), cell(position.z, origin.z));
  }

 private:
  __host__ __device__ unsigned int cell(float coordinate, float origin) const {
    const float q = (coordinate - origin) * scene.inv_extent * kMortonCellMax;
    return static_cast<unsigned int>(fminf(fmaxf(q, 0.0f), kMortonCellMax));
  }
};
