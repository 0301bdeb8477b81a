// The first stage's scene box and Morton codes on the host's cores: one pass for the box (the corner union,
// which comes out the same in any order), one for each element's code and the identity order the sort starts
// from. Both keep subnormals, as the kernel form's Thrust steps on host threads do.
#include <cpu_device/float_mode.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "build_parallel.h"
#include "geometry.h"
#include "kernels/common.h"
#include "native_build_stages.h"
#include "scene_params.h"

namespace korvex::cpu_build {
namespace {

// Elements per chunk: some 40 us of boxes or codes.
constexpr std::size_t kElementsPerChunk = 4096;

}  // namespace

template <class G>
SceneParams morton_codes(G const* elements, unsigned count, std::uint64_t* codes, unsigned* order) {
  std::vector<AABB> chunk_boxes((count + kElementsPerChunk - 1) / kElementsPerChunk, AABB::empty());
  for_each_range(count, kElementsPerChunk, [&](std::size_t begin, std::size_t end) {
    const cpu_device::KeepSubnormalsScope keep_subnormals;  // as the Thrust steps of the kernel form
    AABB box = AABB::empty();
    for (std::size_t i = begin; i < end; ++i) box = MergeAABB{}(box, GeometryToAABB<G>{}(elements[i]));
    chunk_boxes[begin / kElementsPerChunk] = box;
  });
  AABB scene_box = AABB::empty();
  for (AABB const& box : chunk_boxes) scene_box = MergeAABB{}(scene_box, box);
  const SceneParams scene = SceneParams::from_scene_box(scene_box);

  const GeometryToMorton<G> code{scene};
  for_each_range(count, kElementsPerChunk, [&](std::size_t begin, std::size_t end) {
    const cpu_device::KeepSubnormalsScope keep_subnormals;
    for (std::size_t i = begin; i < end; ++i) {
      codes[i] = code(elements[i]);
      order[i] = static_cast<unsigned>(i);
    }
  });
  return scene;
}

template SceneParams morton_codes<Triangle>(Triangle const*, unsigned, std::uint64_t*, unsigned*);
template SceneParams morton_codes<Vec3>(Vec3 const*, unsigned, std::uint64_t*, unsigned*);

}  // namespace korvex::cpu_build
