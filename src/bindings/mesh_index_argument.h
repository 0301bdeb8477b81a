#pragma once
// The triangle_indices argument of the mesh constructor: an (N, 3) array of any integer type. uint32 is read
// as it is; other integer types are narrowed by the backend, which refuses values that do not fit. Arrays of
// any other element type (floating point above all) are refused here, so that two float arrays reach the
// point-cloud constructor and no float is ever truncated into an index.
#include <nanobind/nanobind.h>

#include "array_types.h"

struct MeshIndexArgument {
  IndexArray array;
};

NAMESPACE_BEGIN(NB_NAMESPACE)
NAMESPACE_BEGIN(detail)

template <>
struct type_caster<MeshIndexArgument> {
  NB_TYPE_CASTER(MeshIndexArgument, make_caster<IndexArray>::Name)

  bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
    make_caster<IndexArray> array_caster;
    if (!array_caster.from_python(src, flags, cleanup)) return false;
    const dlpack::dtype type = array_caster.value.dtype();
    const bool integer = type.code == static_cast<uint8_t>(dlpack::dtype_code::Int) ||
                         type.code == static_cast<uint8_t>(dlpack::dtype_code::UInt);
    const bool supported_width = type.bits == 8 || type.bits == 16 || type.bits == 32 || type.bits == 64;
    if (!integer || !supported_width || type.lanes != 1) return false;
    value = {std::move(array_caster.value)};
    return true;
  }
};

NAMESPACE_END(detail)
NAMESPACE_END(NB_NAMESPACE)
