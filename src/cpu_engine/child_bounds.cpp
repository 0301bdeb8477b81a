// Building the children's bounds: the spheres from the tree's own boxes, the ray boxes from the exact surface's
// padded ones, and the cluster bounds from its grid triangles.
#include "child_bounds.h"

#include <algorithm>
#include <cmath>

#include "cpu_host/host_parallel.h"
#include "kernels/exact_query.h"

namespace korvex::cpu_engine {
namespace {

/// Records per chunk of the workers: each takes about a hundred operations.
constexpr std::size_t kRecordsPerChunk = 256;

/// Node n's children's boxes, box(kind, index) giving each child's (an internal node's or a leaf cluster's).
template <class Box>
ChildBoxes gather_child_boxes(BVH8Node const* nodes, LeafPointers const* leaf_pointers, unsigned n, Box&& box_of) {
  const BVH8Node& node = nodes[n];
  ChildBoxes boxes{};
  // Internal children sit one after another in the node array from child_base on, so the slots
  // must be visited in ascending order and only internal ones may advance the counter. With
  // child_base 9 and slots Internal, Leaf, Internal, slot 0 gets node 9 and slot 2 gets node 10.
  unsigned next_internal = node.child_base;
  for (unsigned k = 0; k < kBvh8Slots; ++k) {
    const ChildType kind = node.getChildMeta(k);
    // An empty slot keeps this inverted box, its index stays 0 and neither mask gets its bit, so
    // the masks alone tell whether an index means anything.
    RayBox box{{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
    if (kind == ChildType::Leaf) {
      boxes.index[k] = leaf_pointers[n].leaf_index[k];
      boxes.leaves |= 1u << k;
      box = box_of(ChildType::Leaf, boxes.index[k]);
    } else if (kind != ChildType::Empty) {  // Internal, and kind 3 as the walks take it
      boxes.index[k] = next_internal++;
      boxes.internals |= 1u << k;
      box = box_of(ChildType::Internal, boxes.index[k]);
    }
    const float lo[3] = {box.lo.x, box.lo.y, box.lo.z};
    const float hi[3] = {box.hi.x, box.hi.y, box.hi.z};
    for (int axis = 0; axis < 3; ++axis) {
      boxes.lo[axis][k] = lo[axis];
      boxes.hi[axis][k] = hi[axis];
    }
  }
  return boxes;
}

// Lane l holds triangle 32j + l. With 70 triangles, cluster 2 covers 64 to 95: lanes 0 to 5 get
// real bounds and lanes 6 to 31 stay inverted.
ClusterBounds gather_cluster_bounds(ExactQueryParams const& surface, std::size_t j) {
  ClusterBounds bounds{};
  for (unsigned l = 0; l < kClusterSize; ++l) {
    const std::size_t t = kClusterSize * j + l;
    for (int axis = 0; axis < 3; ++axis) {
      // Without a triangle these limits remain and become 2^31 and -2^31 as floats, so lo still
      // exceeds hi after the conversion.
      int lo = 0x7FFFFFFF;
      int hi = -0x7FFFFFFF;
      if (t < surface.num_triangles) {
        // The nine integers are three vertices of x, y, z, so one axis is found at offsets axis, 3
        // + axis and 6 + axis.
        const int* v = surface.triangles[t].v;
        lo = std::min({v[axis], v[3 + axis], v[6 + axis]});
        hi = std::max({v[axis], v[3 + axis], v[6 + axis]});
      }
      bounds.lo[axis][l] = static_cast<float>(lo);
      bounds.hi[axis][l] = static_cast<float>(hi);
    }
  }
  return bounds;
}

}  // namespace

// The spheres come first because the two later steps depend on them: their count, the highest
// reached node index plus one, sizes the distance boxes, and the fine level reads them. A tree
// without nodes gives a count of 0, so no node is read for the boxes.
template <class T>
std::shared_ptr<ChildBounds> build_child_bounds(TreeView<T> const& tree) {
  auto bounds = std::make_shared<ChildBounds>();
  bounds->spheres = gather_child_spheres(tree);
  bounds->distance_boxes = gather_distance_boxes(tree, bounds->spheres.size());
  bounds->fine = build_fine_expansions(tree, bounds->spheres);
  return bounds;
}

template <class T>
std::vector<ChildBoxes> gather_distance_boxes(TreeView<T> const& tree, std::size_t node_count) {
  // Sized before the workers start; each then writes only the records of its own range, so they
  // need no lock.
  std::vector<ChildBoxes> boxes(node_count);
  for_each_chunk(
      node_count,
      [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t n = begin; n < end; ++n) {
          boxes[n] = gather_child_boxes(tree.nodes, tree.leaf_pointers, unsigned(n), [&](ChildType kind, unsigned index) {
            const AABB box = kind == ChildType::Leaf ? tree.leaf_aabbs[index] : tree.nodes[index].getAABB();
            return RayBox::padded(box.bounds_min, box.bounds_max, 0.0f);
          });
        }
      },
      kRecordsPerChunk);
  return boxes;
}

// The template's body is in this source file, so other sources can link only to the primitive
// types instantiated here.
template std::vector<ChildBoxes> gather_distance_boxes(TreeView<Triangle> const&, std::size_t);
template std::vector<ChildBoxes> gather_distance_boxes(TreeView<PointNormal> const&, std::size_t);

template std::shared_ptr<ChildBounds> build_child_bounds(TreeView<Triangle> const&);
template std::shared_ptr<ChildBounds> build_child_bounds(TreeView<PointNormal> const&);

// Fills the two vectors that build_child_bounds leaves empty. The surface's nodes, leaf pointers,
// node and cluster boxes and triangles must be complete before the call, and nothing may read
// these vectors while it runs, since they are resized and rewritten in place.
void add_ray_bounds(ChildBounds& bounds, ExactQueryParams const& surface) {
  bounds.boxes.resize(surface.num_nodes);
  for_each_chunk(
      bounds.boxes.size(),
      [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t n = begin; n < end; ++n) {
          bounds.boxes[n] = gather_child_boxes(surface.nodes, surface.leaf_pointers, unsigned(n),
                                               [&](ChildType kind, unsigned index) {
                                                 return kind == ChildType::Leaf ? surface.cluster_boxes[index]
                                                                                : surface.node_boxes[index];
                                               });
        }
      },
      kRecordsPerChunk);
  bounds.cluster_bounds.resize(cluster_count(std::size_t{surface.num_triangles}));
  for_each_chunk(
      bounds.cluster_bounds.size(),
      [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t j = begin; j < end; ++j) bounds.cluster_bounds[j] = gather_cluster_bounds(surface, j);
      },
      kRecordsPerChunk);
}

}  // namespace korvex::cpu_engine
