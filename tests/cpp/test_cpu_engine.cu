// The native CPU engine against the device kernels it stands in for: on real meshes and point clouds and on
// generated edge cases (every beta from 0 to no approximation, several epsilons, NaN and infinite queries,
// queries at node centres and vertices, deep trees, nodes of infinite radius, surfaces of one cluster), both
// give the same bits for compute and for brute_force.
#include <cpu_device/float_mode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "backend_test_access.h"
#include "cpu_engine/cluster_sum.h"
#include "cpu_engine/expansion_term.h"
#include "device_buffer.h"
#include "kernels/brute_force.h"
#include "kernels/traversal.h"
#include "korvex_cuda.h"
#include "cpu_engine/native_engine.h"
#include "reference/device_copy.h"
#include "reference/loaders.h"
#include "reference/meshes.h"
#include "test_query_support.h"
#include "tree_checks.h"

namespace {

using query_support::kNoApproximation;
using reference::DeviceCopy;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

/// The device kernels, the native engine, and the native engine with its portable cluster sums.
enum class Engine { kernels, native, native_portable };

/// compute's traversal on `backend` with one engine: queries (mapped into the build's frame as compute maps
/// them) processed in `order`, beta as given, epsilon mapped into the frame.
template <class T>
std::vector<float> traverse(KorvexBackend<T> const& backend, std::vector<float> const& queries,
                            std::vector<unsigned> const& order, float beta, float epsilon, Engine engine) {
  const auto q = static_cast<unsigned>(queries.size() / 3);
  const DeviceCopy<float> user_queries(queries);
  const DeviceBuffer<Vec3> device_queries =
      backend.queries_in_frame(reinterpret_cast<const Vec3*>(user_queries.get()), q, 0);
  const DeviceCopy<unsigned> device_order(order);
  const DeviceCopy<float> out(q, 0xFF);
  const DeviceCopy<unsigned> work_counter(1, 0);
  const ComputeWindingNumbersParams<T> params =
      backend.traversal_params(device_queries.get(), device_order.get(), q, out.get(), work_counter.get(), beta,
                               backend.epsilon_in_frame(epsilon));
  if (engine == Engine::kernels) {
    launch_traversal_kernels(params, 0, 0);
  } else {
    korvex::cpu_engine::compute_winding_numbers(
        params, 0,
        engine == Engine::native ? korvex::cpu_engine::EngineForm::fastest : korvex::cpu_engine::EngineForm::portable);
  }
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  return out.download();
}

template <class T>
std::vector<float> brute_force(KorvexBackend<T> const& backend, std::vector<float> const& queries, float epsilon,
                               Engine engine) {
  const auto q = static_cast<unsigned>(queries.size() / 3);
  const DeviceCopy<float> user_queries(queries);
  const DeviceBuffer<Vec3> device_queries =
      backend.queries_in_frame(reinterpret_cast<const Vec3*>(user_queries.get()), q, 0);
  const DeviceCopy<float> out(q, 0xFF);
  const unsigned n = static_cast<unsigned>(backend.point_count());
  const float* geometry = backend.tree_view().geometry.data;
  const float frame_epsilon = backend.epsilon_in_frame(epsilon);
  if (engine == Engine::kernels) {
    launch_brute_force_kernel<T>(device_queries.get(), geometry, q, n, out.get(), frame_epsilon, 0);
  } else {
    korvex::cpu_engine::compute_brute_force<T>(
        device_queries.get(), geometry, q, n, out.get(), frame_epsilon, 0,
        engine == Engine::native ? korvex::cpu_engine::EngineForm::fastest : korvex::cpu_engine::EngineForm::portable);
  }
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  return out.download();
}

/// Queries whose far-field tests and terms are special: not a number, infinite, at the origin, very far away,
/// at the root's expansion centre, and on the surface: at the first primitives' vertices, edge midpoints and
/// centroids (stored in the frame: mapped back).
template <class T>
std::vector<float> special_queries(KorvexBackend<T> const& backend) {
  std::vector<float> queries = {kNan, 0, 0, 0, kNan, 0, kInf, 0, 0, -kInf, kInf, 0, 0, 0, 0, 1e30f, -1e30f, 1e30f};
  const auto add = [&](Vec3 const& in_frame) {
    const Vec3 p = KorvexBackendTestAccess::frame(backend).point_to_user(in_frame);
    queries.insert(queries.end(), {p.x, p.y, p.z});
  };
  const TreeView<T> tree = backend.tree_view();
  if (backend.point_count() > 32) add(tree_checks::download(tree.nodes, 1)[0].center_of_mass);
  const std::size_t n = backend.point_count();
  const std::vector<float> soa = tree_checks::download(tree.geometry.data, sizeof(T) / sizeof(float) * n);
  for (std::size_t i = 0; i < std::min<std::size_t>(n, 40); ++i) {
    const T primitive = T::load(SoAView<T>{soa.data(), n}, static_cast<unsigned>(i), static_cast<unsigned>(n));
    if constexpr (std::is_same_v<T, Triangle>) {
      add(primitive.p0);
      add((primitive.p0 + primitive.p1) * 0.5f);
      add(primitive.centroid());
    } else {
      add(primitive.position);
    }
  }
  return queries;
}

/// Uniform queries in the padded box of the rows, near-surface queries and the special ones.
template <class T>
std::vector<float> query_set(KorvexBackend<T> const& backend, std::vector<float> const& rows, unsigned q,
                             unsigned seed) {
  std::vector<float> queries =
      query_support::padded_box_and_near_queries(rows, std::is_same_v<T, Triangle>, q, seed);
  const std::vector<float> special = special_queries(backend);
  queries.insert(queries.end(), special.begin(), special.end());
  return queries;
}

/// Both engines (the native one in both its forms) agree bit for bit on compute for every (beta, epsilon) and
/// on brute_force for every epsilon. The kernels take the queries in order, the native engine in reverse order.
template <class T>
void expect_engines_agree(KorvexBackend<T> const& backend, std::vector<float> const& queries,
                          std::vector<float> const& betas, std::vector<float> const& epsilons, std::string const& label,
                          bool with_brute_force = true) {
  const auto q = static_cast<unsigned>(queries.size() / 3);
  std::vector<unsigned> order(q), reversed(q);
  std::iota(order.begin(), order.end(), 0u);
  std::iota(reversed.rbegin(), reversed.rend(), 0u);
  for (const float epsilon : epsilons) {
    for (const float beta : betas) {
      const std::string what = label + ", beta " + std::to_string(beta) + ", epsilon " + std::to_string(epsilon);
      const std::vector<float> kernels = traverse(backend, queries, order, beta, epsilon, Engine::kernels);
      query_support::expect_same_bits(traverse(backend, queries, reversed, beta, epsilon, Engine::native), kernels,
                                      what);
      query_support::expect_same_bits(traverse(backend, queries, reversed, beta, epsilon, Engine::native_portable),
                                      kernels, what + ", portable");
    }
    if (with_brute_force) {
      const std::vector<float> kernels = brute_force(backend, queries, epsilon, Engine::kernels);
      const std::string what = label + ", brute force, epsilon " + std::to_string(epsilon);
      query_support::expect_same_bits(brute_force(backend, queries, epsilon, Engine::native), kernels, what);
      query_support::expect_same_bits(brute_force(backend, queries, epsilon, Engine::native_portable), kernels,
                                      what + ", portable");
    }
  }
}

const std::vector<float> kBetas = {0.0f, 1.0f, 2.0f, 2.3f, 4.0f, kNoApproximation};

TEST(CpuEngine, RealMeshesGiveTheKernelsBits) {
  for (const char* name : {"elephant", "fandisk", "camel", "armadillo"}) {
    const std::string path = reference::test_data_path(std::string("meshes/") + name + ".off");
    const auto mesh = reference::load_off(path);
    if (!mesh) GTEST_SKIP() << reference::missing_data_message(path);
    const std::vector<float> rows = reference::triangle_rows(*mesh);
    const auto backend = tree_checks::build_triangles(rows);
    // The brute force over these meshes is slow on the kernels; the smallest one shows it.
    expect_engines_agree(*backend, query_set(*backend, rows, 300, 3), kBetas, {0.004f}, name,
                         std::string(name) == "fandisk");
  }
}

TEST(CpuEngine, RealPointCloudGivesTheKernelsBits) {
  const std::string path = reference::test_data_path("points_3/sphere_20k_normal.xyz");
  auto points = reference::load_xyz(path);
  if (!points) GTEST_SKIP() << reference::missing_data_message(path);
  for (std::size_t p = 0; p < points->size(); p += 6) {
    for (int k = 3; k < 6; ++k) (*points)[p + k] *= 6.3e-4f;  // unit normals in the file: area 4π / 20000
  }
  const auto backend = tree_checks::build_points(*points);
  expect_engines_agree(*backend, query_set(*backend, *points, 300, 5), {0.0f, 1.0f, 2.0f, kNoApproximation},
                       {0.0f, 0.004f, 0.05f}, "sphere_20k_normal");
}

/// brute_force of raw points (no build, no frame) on one engine.
std::vector<float> raw_brute_force(std::vector<float> const& soa, std::vector<float> const& queries, float epsilon,
                                   Engine engine) {
  const auto n = static_cast<unsigned>(soa.size() / 6);
  const auto q = static_cast<unsigned>(queries.size() / 3);
  const DeviceCopy<float> geometry(soa), device_queries(queries);
  const DeviceCopy<float> out(q, 0xFF);
  const auto* queries_in = reinterpret_cast<const Vec3*>(device_queries.get());
  if (engine == Engine::kernels) {
    launch_brute_force_kernel<PointNormal>(queries_in, geometry.get(), q, n, out.get(), epsilon, 0);
  } else {
    korvex::cpu_engine::compute_brute_force<PointNormal>(
        queries_in, geometry.get(), q, n, out.get(), epsilon, 0,
        engine == Engine::native ? korvex::cpu_engine::EngineForm::fastest : korvex::cpu_engine::EngineForm::portable);
  }
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  return out.download();
}

// The point term's ranges meet at distances 1e-9, 0.1·epsilon and 2·epsilon: queries just inside and outside
// each of them from a point, and at the point itself, beside normals of every size (zero, tiny enough to
// flush, huge), over more points than one tile holds, and a query count that leaves a partial last pass of
// the vector form. Epsilons 0 and NaN (1/epsilon +infinity, NaN) take its plain-dipole path; -0 (1/epsilon
// -infinity) puts every lane in the small-x range instead.
TEST(CpuEngine, PointTermsGiveTheKernelsBitsAcrossTheirRanges) {
  constexpr unsigned kPoints = 1100;
  std::mt19937 rng(29);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  const float normal_sizes[] = {0.0f, 1e-30f, 1e-3f, 1.0f, 1e30f};
  std::vector<float> soa(6 * kPoints);
  for (unsigned i = 0; i < kPoints; ++i) {
    const float size = normal_sizes[i % 5];
    for (unsigned k = 0; k < 3; ++k) {
      soa[k * kPoints + i] = unit(rng);
      soa[(3 + k) * kPoints + i] = size * unit(rng);
    }
  }
  for (const float epsilon : {0.0f, kNan, -0.0f, 0.004f, 0.05f}) {
    const float reach = epsilon > 0.0f ? epsilon : 0.004f;  // distances in units of it
    std::vector<float> queries = {kNan, 0, 0, kInf, 0, 0, -kInf, kInf, kInf, 0, 0, 0};
    for (unsigned i = 0; i < 120; ++i) {
      const Vec3 p{soa[i], soa[kPoints + i], soa[2 * kPoints + i]};
      const Vec3 random{unit(rng), unit(rng), unit(rng)};
      const Vec3 direction = random * (1.0f / random.length());
      for (const float distance :
           {0.0f, 2e-10f, 1e-9f, 0.05f * reach, 0.0999999f * reach, 0.1f * reach, 0.1000001f * reach, reach,
            1.9999999f * reach, 2.0f * reach, 2.0000002f * reach, 10.0f * reach}) {
        const Vec3 q = p + direction * distance;
        queries.insert(queries.end(), {q.x, q.y, q.z});
      }
    }
    const std::vector<float> kernels = raw_brute_force(soa, queries, epsilon, Engine::kernels);
    const std::string what = "epsilon " + std::to_string(epsilon);
    query_support::expect_same_bits(raw_brute_force(soa, queries, epsilon, Engine::native), kernels, what);
    query_support::expect_same_bits(raw_brute_force(soa, queries, epsilon, Engine::native_portable), kernels,
                                    what + ", portable");
  }
}

// Generated surfaces of both types: the smallest (one cluster, two clusters), a sphere so large that the
// upper nodes' expansions overflow their storage (infinite radius, never approximated) and a tree deeper than
// the kernel's shared stack.
TEST(CpuEngine, EdgeCaseSurfacesGiveTheKernelsBits) {
  const std::vector<float> sphere = reference::triangle_rows(reference::sphere(1.0, 12, 24));
  for (const std::size_t n : {1u, 17u, 32u, 33u, 64u}) {
    const std::vector<float> rows(sphere.begin(), sphere.begin() + 9 * n);
    const auto backend = tree_checks::build_triangles(rows);
    expect_engines_agree(*backend, query_set(*backend, rows, 50, 7), kBetas, {0.004f},
                         std::to_string(n) + " triangles");
  }
  const std::vector<float> cloud = query_support::nested_octant_points(20);
  for (const std::size_t n : {1u, 32u, 33u}) {
    const std::vector<float> rows(cloud.begin(), cloud.begin() + 6 * n);
    const auto backend = tree_checks::build_points(rows);
    expect_engines_agree(*backend, query_set(*backend, rows, 50, 9), kBetas, {0.0f, kNan, 0.004f},
                         std::to_string(n) + " points");
  }

  std::vector<float> large = reference::triangle_rows(reference::sphere(1.0, 24, 48));
  for (float& c : large) c *= 1000.0f;
  const auto large_backend = tree_checks::build_triangles(large);
  expect_engines_agree(*large_backend, query_set(*large_backend, large, 200, 11), kBetas, {0.004f},
                       "sphere of radius 1000");

  const auto deep_backend = tree_checks::build_points(cloud);
  std::vector<float> deep_queries = query_set(*deep_backend, cloud, 200, 13);
  for (int i = 0; i < 8; ++i) deep_queries.insert(deep_queries.end(), {-1e-4f * i, -2e-4f * i, -1e-4f});
  expect_engines_agree(*deep_backend, deep_queries, kBetas, {0.004f}, "nested octants");
}

// The engines share no state between calls: a query answered alone, in a batch or twice gives the same bits.
TEST(CpuEngine, AnswersDoNotDependOnTheBatch) {
  const std::vector<float> rows = reference::triangle_rows(reference::torus(1.0, 0.3, 48, 24));
  const auto backend = tree_checks::build_triangles(rows);
  const std::vector<float> queries = query_set(*backend, rows, 100, 17);
  const auto q = static_cast<unsigned>(queries.size() / 3);
  std::vector<unsigned> order(q);
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), std::mt19937(19));
  const std::vector<float> batch = traverse(*backend, queries, order, 2.3f, 0.004f, Engine::native);
  query_support::expect_same_bits(traverse(*backend, queries, order, 2.3f, 0.004f, Engine::native), batch, "again");
  for (unsigned i = 0; i < q; i += 23) {
    const std::vector<float> alone = traverse(*backend, {queries[3 * i], queries[3 * i + 1], queries[3 * i + 2]}, {0u},
                                              2.3f, 0.004f, Engine::native);
    query_support::expect_same_bits(alone, {batch[i]}, "query " + std::to_string(i) + " alone");
  }
}

// The engine's fast expansion forms (one at a time, and eight at once where the processor runs it) against
// the shared function on records of arbitrary 16-bit patterns (subnormal, huge, infinite and NaN
// coefficients), at directions with tiny and zero components.
TEST(CpuEngine, ExpansionFormsAgreeOnEveryKindOfRecord) {
  const korvex::cpu_engine::ExpansionTermFunction fastest = korvex::cpu_engine::fastest_expansion_term();
  if (fastest == &korvex::cpu_engine::portable_expansion_term) GTEST_SKIP() << "no faster form on this processor";
  std::mt19937 rng(23);
  std::uniform_int_distribution<unsigned> bits(0, 0xFFFF);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  const cpu_device::FlushToZeroScope flush_to_zero;  // as the engine's threads run
  const Vec3 q{0.25f, -0.5f, 0.75f};
  struct Lane {
    TailorCoefficientsF16 record;
    Vec3 center;
    float expected;
  };
  std::vector<Lane> lanes;  // the last trials, up to eight
  for (int trial = 0; trial < 200000; ++trial) {
    TailorCoefficientsF16 record{};
    // Arbitrary patterns, moderate values of both signs, or second-order values alone with magnitudes from
    // 2^-40 down into the subnormals (seen from very close, so that tiny second-order values reach the
    // result) or from 2^104 up, where bfloat16 arithmetic in float stops giving the exact bits.
    enum class Kind { any_bits, moderate, near_float_limits };
    const auto kind = static_cast<Kind>(trial % 3);
    const bool any_bits = kind == Kind::any_bits;
    const bool tiny = bits(rng) % 2 == 0;
    std::uniform_int_distribution<int> tiny_exponent(-130, -40), huge_exponent(104, 126);
    const auto half_of = [&] {
      if (kind == Kind::near_float_limits) return __float2half_rn(0.0f);
      return any_bits ? __ushort_as_half(bits(rng)) : __float2half_rn(unit(rng));
    };
    const auto bfloat_of = [&] {
      if (any_bits) return __ushort_as_bfloat16(bits(rng));
      if (kind == Kind::moderate) return __float2bfloat16_rn(1e-3f * unit(rng));
      return __float2bfloat16_rn(std::ldexp(unit(rng), tiny ? tiny_exponent(rng) : huge_exponent(rng)));
    };
    record.zero_order = Vec3_f16{half_of(), half_of(), half_of()};
    for (__half& f : record.first_order.m) f = half_of();
    for (__nv_bfloat16& s : record.second_order.m) s = bfloat_of();
    Vec3 offset{unit(rng), unit(rng), unit(rng)};
    if (trial % 3 == 0 || trial % 4 == 0) offset.y *= 1e-6f;  // directions with tiny binary16 components
    if (trial % 5 == 0) offset.z = 0.0f;
    if (kind == Kind::near_float_limits && tiny) offset = offset * 0x1p-18f;
    const Vec3 center = q + offset * (0.5f + 4.0f * std::abs(unit(rng)));
    const float expected = korvex::cpu_engine::portable_expansion_term(q, center, record);
    const float actual = fastest(q, center, record);
    ASSERT_TRUE(query_support::same_bits(actual, expected))
        << "trial " << trial << ": " << actual << " vs " << expected;
#if defined(__x86_64__)
    if (!korvex::cpu_engine::expansion_terms_batched()) continue;
    lanes.push_back({record, center, expected});
    if (lanes.size() < 8) continue;
    korvex::cpu_engine::ExpansionRequest requests[8];
    for (unsigned k = 0; k < 8; ++k) requests[k] = {&lanes[k].center, &lanes[k].record};
    float terms[8];
    korvex::cpu_engine::avx2_expansion_terms(q, requests, terms);
    for (unsigned k = 0; k < 8; ++k) {
      ASSERT_TRUE(query_support::same_bits(terms[k], lanes[k].expected))
          << "trial " << trial - 7 + int(k) << " in a batch: " << terms[k] << " vs " << lanes[k].expected;
    }
    lanes.clear();
#endif
  }
}

}  // namespace
