#pragma once
// The queries' Morton order in the CPU build: each query's Morton code in the build's scene box, and the query
// positions sorted stably by it (equal codes keep their input order), on the CPU device's workers. It is the
// order the device build's Thrust sort gives.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "scene_params.h"
#include "vec3.h"

namespace korvex::cpu_engine {

/// Bits of a key that the sort orders by: every bit of a 63-bit Morton code.
inline constexpr unsigned kOrderBits = 63;
/// Keys below which a sort runs on the calling thread alone: fewer cost less than waking the workers.
inline constexpr std::size_t kSequentialSortKeys = 16384;

/// Room for a sort of up to `capacity` keys: the keys and positions between its passes.
class SortScratch {
 public:
  explicit SortScratch(std::size_t capacity) : keys_(new std::uint64_t[capacity]), order_(new unsigned[capacity]) {}
  std::uint64_t* keys() const { return keys_.get(); }
  unsigned* order() const { return order_.get(); }

 private:
  std::unique_ptr<std::uint64_t[]> keys_;
  std::unique_ptr<unsigned[]> order_;
};

/// Sorts the positions 0 .. n - 1 by their keys' low kOrderBits bits, stably: order[i] is the position of the
/// i-th smallest key. A least-significant-digit radix sort over `slices` consecutive slices of the keys (their
/// counts and moves run on the workers when there are several). keys is overwritten.
void stable_sort_order(std::uint64_t* keys, std::size_t n, SortScratch& scratch, unsigned* order, unsigned slices);

/// The slices stable_sort_order uses for n keys: one below kSequentialSortKeys, otherwise one per worker.
unsigned sort_slices(std::size_t n);

/// morton[i] = Morton code of points[i] in `scene` (the build's GeometryToMorton), and order = the positions
/// sorted stably by it; morton is overwritten by the sort.
void morton_order(const Vec3* points, std::size_t n, SceneParams const& scene, std::uint64_t* morton,
                  SortScratch& scratch, unsigned* order);

}  // namespace korvex::cpu_engine
