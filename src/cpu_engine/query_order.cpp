/*
 * Computes one Morton code per point and sorts the point positions by these codes with a stable
 * radix sort, lowest digit first. Each pass counts digits per slice, turns the counts into output
 * positions, then moves keys and positions from one pair of buffers to the other. The pairs swap
 * roles only after a pass that moved something, so the result may end in the caller's array or in
 * the scratch and is copied if needed.
 */
#include "query_order.h"

#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>

#include "cpu_host/host_parallel.h"
#include "kernels/common.h"

namespace korvex::cpu_engine {
namespace {

constexpr unsigned kDigitBits = 9;
constexpr unsigned kBuckets = 1u << kDigitBits;
// Rounded up: (63 + 8) / 9 = 7 passes, with shifts 0, 9, ... 54. They cover bits 0 to 62, so bit
// 63 never affects the order.
constexpr unsigned kPasses = (kOrderBits + kDigitBits - 1) / kDigitBits;

/// The keys and positions one pass reads and writes; a null order stands for the positions 0 .. n - 1.
struct PassBuffers {
  std::uint64_t* keys_in;
  unsigned* order_in;
  std::uint64_t* keys_out;
  unsigned* order_out;
};

/// One digit's counting pass over consecutive slices: each slice counts its keys per digit; the counts become
/// each slice's first output position per digit (digit-major, slice-minor), so that the moves keep the order.
class RadixPass {
 public:
  RadixPass(std::size_t n, unsigned slices) : n_(n), slices_(slices), positions_(std::size_t(slices) * kBuckets) {}

  /// Moves the keys and positions by the digit at `shift`; false (nothing moved) when every key has the same
  /// digit there.
  bool run(PassBuffers const& buffers, unsigned shift) {
    for_each_slice([&](unsigned slice) { count(buffers.keys_in, shift, slice); });
    if (!to_first_positions()) return false;
    for_each_slice([&](unsigned slice) { move(buffers, shift, slice); });
    return true;
  }

 private:
  static unsigned digit(std::uint64_t key, unsigned shift) { return unsigned(key >> shift) & (kBuckets - 1); }
  // With n = 10 and 3 slices the bounds are 0, 3, 6, 10. Counting and moving must cut the keys
  // identically, or the positions would not match the keys.
  std::size_t slice_begin(unsigned slice) const { return n_ * slice / slices_; }
  std::size_t* slice_positions(unsigned slice) { return positions_.data() + std::size_t(slice) * kBuckets; }

  template <class Step>
  void for_each_slice(Step step) {
    for_each_chunk(
        slices_,
        [&](std::size_t begin, std::size_t end, unsigned) {
          for (std::size_t slice = begin; slice < end; ++slice) step(unsigned(slice));
        },
        1);
  }

  void count(const std::uint64_t* keys, unsigned shift, unsigned slice) {
    std::size_t* counts = slice_positions(slice);
    std::fill_n(counts, kBuckets, std::size_t{0});
    const std::size_t end = slice_begin(slice + 1);
    for (std::size_t i = slice_begin(slice); i < end; ++i) ++counts[digit(keys[i], shift)];
  }

  // Example with two slices: counts 2 and 1 for digit 0, then 1 and 3 for digit 1, become first
  // positions 0, 2 and 3, 4. The early return leaves the table half converted, which is harmless
  // because count clears it before the next pass.
  bool to_first_positions() {
    std::size_t next = 0;
    for (unsigned bucket = 0; bucket < kBuckets; ++bucket) {
      const std::size_t bucket_begin = next;
      for (unsigned slice = 0; slice < slices_; ++slice) {
        std::size_t& position = slice_positions(slice)[bucket];
        next += std::exchange(position, next);
      }
      if (next - bucket_begin == n_) return false;
    }
    return true;
  }

  void move(PassBuffers const& buffers, unsigned shift, unsigned slice) {
    std::size_t* positions = slice_positions(slice);
    const std::size_t end = slice_begin(slice + 1);
    for (std::size_t i = slice_begin(slice); i < end; ++i) {
      const std::uint64_t key = buffers.keys_in[i];
      // Slices write disjoint output ranges, so they need no locking.
      const std::size_t to = positions[digit(key, shift)]++;
      buffers.keys_out[to] = key;
      buffers.order_out[to] = buffers.order_in != nullptr ? buffers.order_in[i] : unsigned(i);
    }
  }

  const std::size_t n_;
  const unsigned slices_;
  std::vector<std::size_t> positions_;  // per slice, per digit
};

}  // namespace

void stable_sort_order(std::uint64_t* keys, std::size_t n, SortScratch& scratch, unsigned* order, unsigned slices) {
  RadixPass pass(n, std::max(slices, 1u));
  PassBuffers buffers{keys, nullptr, scratch.keys(), order};
  unsigned* spare_order = scratch.order();
  for (unsigned shift = 0; shift < kPasses * kDigitBits; shift += kDigitBits) {
    if (!pass.run(buffers, shift)) continue;
    // The first move writes into `order`, the second into the spare array, and so on in turn.
    buffers = {buffers.keys_out, buffers.order_out, buffers.keys_in,
               buffers.order_in != nullptr ? buffers.order_in : spare_order};
  }
  // No pass moved anything, as with n = 0 or equal keys, so the input order stands.
  if (buffers.order_in == nullptr) {
    std::iota(order, order + n, 0u);
  } else if (buffers.order_in != order) {
    std::copy_n(buffers.order_in, n, order);
  }
}

unsigned sort_slices(std::size_t n) { return n < kSequentialSortKeys ? 1u : worker_count(); }

void morton_order(const Vec3* points, std::size_t n, SceneParams const& scene, std::uint64_t* morton,
                  SortScratch& scratch, unsigned* order) {
  transform_on_workers(points, n, morton, GeometryToMorton<Vec3>{scene});
  stable_sort_order(morton, n, scratch, order, sort_slices(n));
}

}  // namespace korvex::cpu_engine
