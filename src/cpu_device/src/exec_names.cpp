/*
 * Turns warp operations, barriers and source locations into the text used in failure messages. The
 * two describe functions build the full phrase: the name lookup gives the CUDA spelling, hex_mask
 * formats the lane mask and where appends file and line. No state is kept, so they can be called
 * from several threads at once.
 */
#include "exec_names.h"

#include <cstdio>

namespace cpu_device::detail {
namespace {

std::string where(const std::source_location& site) {
  return std::string(site.file_name()) + ":" + std::to_string(site.line());
}

}  // namespace

const char* warp_op_name(WarpOp op) {
  switch (op) {
    case WarpOp::shfl:
      return "__shfl_sync";
    case WarpOp::shfl_up:
      return "__shfl_up_sync";
    case WarpOp::shfl_down:
      return "__shfl_down_sync";
    case WarpOp::shfl_xor:
      return "__shfl_xor_sync";
    case WarpOp::ballot:
      return "__ballot_sync";
    case WarpOp::any:
      return "__any_sync";
    case WarpOp::all:
      return "__all_sync";
    case WarpOp::syncwarp:
      return "__syncwarp";
    case WarpOp::match_any:
      return "__match_any_sync";
    case WarpOp::match_all:
      return "__match_all_sync";
    case WarpOp::activemask:
      return "__activemask";
  }
  // Reached only by a value outside the cases above. Without a default label, the compiler can
  // warn when a new enumerator has no name.
  return "warp collective";
}

const char* barrier_name(BarrierKind kind) {
  switch (kind) {
    case BarrierKind::sync:
      return "__syncthreads";
    case BarrierKind::count:
      return "__syncthreads_count";
    case BarrierKind::all:
      return "__syncthreads_and";
    case BarrierKind::any:
      return "__syncthreads_or";
    case BarrierKind::grid:
      return "grid_group::sync()";
  }
  return "barrier";
}

std::string hex_mask(unsigned mask) {
  // The text needs 11 bytes: "0x", eight digits and the terminator. Mask 5 becomes 0x00000005.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", mask);
  return text;
}

std::string describe_warp_op(WarpOp op, unsigned mask, const std::source_location& site) {
  // __activemask takes no mask, so the argument is ignored here.
  if (op == WarpOp::activemask) return std::string(warp_op_name(op)) + " at " + where(site);
  return std::string(warp_op_name(op)) + " with mask " + hex_mask(mask) + " at " + where(site);
}

std::string describe_barrier(BarrierKind kind, const std::source_location& site) {
  return std::string(barrier_name(kind)) + " at " + where(site);
}

}  // namespace cpu_device::detail
