// The binary-to-BVH8 conversion on the host: one queue in breadth-first order, each queued binary node
// collapsed into the next 8-wide node (kernels/bvh8_collapse.h) and its internal children queued in slot order.
// A node's index is its queue position, which is the kernel's numbering wherever the kernel's is defined.
// Sequential: the collapse is a few comparisons per node, and there are fewer nodes than clusters.
#include <cpu_device/float_mode.h>

#include "kernels/bvh8_collapse.h"
#include "native_build_stages.h"

namespace korvex::cpu_build {

void convert_binary_tree_to_bvh8(ConvertBinary2BVH8Params const& params) {
  if (params.num_leaves == 0) return;
  if (params.num_leaves == 1) {  // a single cluster is the whole tree: no 8-wide node
    params.leaf_parents[0] = NO_INDEX;
    *params.node_count = 0;
    return;
  }
  const cpu_device::FlushToZeroScope flush_to_zero;
  unsigned* queue = params.queue_a;  // binary node of each 8-wide node, C - 1 at most
  queue[0] = 0;
  params.node_parents[0] = NO_INDEX;
  unsigned queued = 1;
  for (unsigned n = 0; n < queued; ++n) {
    const bvh8_collapse::ChildList list = bvh8_collapse::collapse(queue[n], params);
    bvh8_collapse::write_node(params, n, queue[n], list, queued, queue, queued);
    queued += bvh8_collapse::internal_count(list, params.num_leaves);
  }
  *params.node_count = queued;
}

}  // namespace korvex::cpu_build
