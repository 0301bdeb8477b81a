// Accuracy of compute against brute_force on generated closed surfaces (triangles with smooth and sharp
// features, and an oriented point cloud), for beta 1 to 4 and at the default beta.
#include <gtest/gtest.h>

#include "reference/meshes.h"
#include "test_query_support.h"

namespace {

using query_support::check_accuracy;

TEST(QueryAccuracy, GeneratedClosedSurfacesAgreeWithBruteForce) {
  check_accuracy({"sphere, 5k triangles", true, reference::triangle_rows(reference::sphere(1.0, 40, 64))});
  check_accuracy({"cube, 5k triangles", true, reference::triangle_rows(reference::cube(-0.5f, 0.7f, 20))});
  check_accuracy({"sphere, 5k points", false, reference::sphere_points(1.0, 5000)});
}

}  // namespace
