#pragma once
// Triangle indices of an indexed mesh given in any integer type: checked and narrowed on the device to the
// 32-bit unsigned indices the mesh expansion reads, never wrapped.
#include <cstddef>
#include <string>

#include "device_buffer.h"

/// A device array of `count` integers of `bits` bits (8, 16, 32 or 64), signed or not, as the caller gave it.
struct IntegerIndices {
  const void* data;
  std::size_t count;
  unsigned bits;
  bool is_signed;
};

/// Raises the mesh's index error: `index` (its decimal text) does not address one of `vertex_count` vertices.
[[noreturn]] void throw_index_beyond_vertices(std::size_t vertex_count, std::string const& index);

/// The indices as 32-bit unsigned integers in a new buffer on the legacy default stream of the current device.
/// A negative index or one of 2^32 and above raises the index error naming it (the smallest negative one, else
/// the largest).
DeviceBuffer<unsigned> narrow_indices(IntegerIndices const& indices, std::size_t vertex_count);
