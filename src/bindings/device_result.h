#pragma once
// Hands a device buffer from the backend to Python without copying it.
#include <nanobind/nanobind.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>

#include "array_types.h"
#include "utils.h"

/// Wraps `buffer` (float32, C order, `shape`, on `device`) as an array whose owner is a capsule holding the
/// buffer's owner: when the last reference to the array goes, DLPack consumers included, the buffer is released
/// by its CudaDeleter, in order on the stream the buffer was made on.
template <class Shape>
ResultArray<Shape> export_device_result(CudaUniquePtr buffer, std::initializer_list<std::size_t> shape, int device) {
  auto holder = std::make_unique<CudaUniquePtr>(std::move(buffer));
  float* data = holder->get();
  nanobind::capsule owner(holder.get(), [](void* p) noexcept { delete static_cast<CudaUniquePtr*>(p); });
  holder.release();
  return ResultArray<Shape>(data, shape, owner, {}, nanobind::dtype<float>(), ArrayDevice::value, device);
}
