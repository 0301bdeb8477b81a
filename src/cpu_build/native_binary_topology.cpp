// The binary radix tree's topology on the host's cores: each internal node as the kernel's thread finds it
// (kernels/binary_topology.h), then the root's missing parent.
#include <cstddef>

#include "build_parallel.h"
#include "kernels/binary_topology.h"
#include "native_build_stages.h"

namespace korvex::cpu_build {
namespace {

// Internal nodes per chunk: some 40 us of searches.
constexpr std::size_t kNodesPerChunk = 512;

}  // namespace

void build_binary_topology(std::uint64_t const* keys, BinaryNode* binary_nodes, unsigned* parents,
                           unsigned num_leaves) {
  if (num_leaves == 0) return;
  for_each_range(num_leaves - 1, kNodesPerChunk, [&](std::size_t begin, std::size_t end) {
    for (auto i = static_cast<unsigned>(begin); i < end; ++i) {
      binary_topology::write_binary_node(i, keys, binary_nodes, parents, num_leaves);
    }
  });
  parents[0] = NO_INDEX;  // the root has no parent
}

}  // namespace korvex::cpu_build
