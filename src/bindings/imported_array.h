#pragma once
// An array argument that remembers whether the binding library had to convert it (dtype or memory order) into
// a temporary copy, which it releases as soon as the call returns. Boolean arrays are refused rather than
// converted: a mask passed for coordinates is a caller's mistake, not geometry.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <utility>

template <class Array>
struct ImportedArray {
  Array array;
  /// True when `array` is a temporary copy made for this call, not the caller's own memory.
  bool converted = false;
};

NAMESPACE_BEGIN(NB_NAMESPACE)
NAMESPACE_BEGIN(detail)

// Imports the argument as it is first, and only when that fails (and conversion is allowed) through a
// converted copy, so the two cases can be told apart.
template <class Array>
struct type_caster<ImportedArray<Array>> {
  NB_TYPE_CASTER(ImportedArray<Array>, make_caster<Array>::Name)

  bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
    if (holds_booleans(src, cleanup)) return false;
    make_caster<Array> array_caster;
    const uint32_t as_is = flags & ~static_cast<uint32_t>(cast_flags::convert);
    if (array_caster.from_python(src, as_is, cleanup)) {
      value = {std::move(array_caster.value), false};
      return true;
    }
    if (as_is == flags || !array_caster.from_python(src, flags, cleanup)) return false;
    value = {std::move(array_caster.value), true};
    return true;
  }

 private:
  static bool holds_booleans(handle src, cleanup_list* cleanup) noexcept {
    make_caster<ndarray<>> any_array;
    return any_array.from_python(src, 0, cleanup) &&
           any_array.value.dtype().code == static_cast<uint8_t>(dlpack::dtype_code::Bool);
  }
};

NAMESPACE_END(detail)
NAMESPACE_END(NB_NAMESPACE)
