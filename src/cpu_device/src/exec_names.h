#pragma once
// How failures name the operations and places involved.
#include <cpu_device/exec_sync.h>
#include <cpu_device/exec_warp.h>

#include <source_location>
#include <string>

namespace cpu_device::detail {

const char* warp_op_name(WarpOp op);
const char* barrier_name(BarrierKind kind);
std::string hex_mask(unsigned mask);
/// "__shfl_sync with mask 0xffffffff at file.cu:12"
std::string describe_warp_op(WarpOp op, unsigned mask, const std::source_location& site);
/// "__syncthreads at file.cu:12"
std::string describe_barrier(BarrierKind kind, const std::source_location& site);

}  // namespace cpu_device::detail
