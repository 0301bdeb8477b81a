// The far-field expansion on the device: the three order functions bit for bit against a scalar emulation of
// their binary16 / bfloat16 arithmetic, the whole value against a float64 evaluation of the expansion within
// the stated roundings, the third-order truncation error on real clusters, and the far-field test.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "aabb.h"
#include "geometry.h"
#include "kernels/node_approx.h"
#include "launch.h"
#include "reference/device_copy.h"
#include "reference/loaders.h"
#include "reference/meshes.h"
#include "reference/rounding.h"
#include "reference/winding_reference.h"
#include "tailor_coefficients.h"

namespace {

using reference::DeviceCopy;

constexpr unsigned kBlock = 128;
unsigned blocks_for(std::size_t count) { return static_cast<unsigned>((count + kBlock - 1) / kBlock); }

__global__ void order_contributions_kernel(const TailorCoefficientsF16* records, const Vec3_f16* directions,
                                           unsigned count, float* terms) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= count) return;
  terms[3 * i] = __half2float(computeZeroOrderContribution(records[i].zero_order, directions[i]));
  terms[3 * i + 1] = __half2float(computeFirstOrderContribution(records[i].first_order, directions[i]));
  terms[3 * i + 2] = __bfloat162float(computeSecondOrderContribution(records[i].second_order, directions[i]));
}

__global__ void node_approximation_kernel(const Vec3* queries, const Vec3* centers,
                                          const TailorCoefficientsF16* records, unsigned count, float* values) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= count) return;
  const TailorCoefficientsF16& r = records[i];
  values[i] = compute_node_approximation(queries[i], centers[i], r.zero_order, r.first_order, r.second_order);
}

__global__ void approximation_test_kernel(const Vec3* queries, const AABB* boxes, const float* beta_sq,
                                          const float* reach, unsigned count, int* approximated) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < count) approximated[i] = should_node_be_approximated(queries[i], boxes[i], beta_sq[i], reach[i]) ? 1 : 0;
}

std::vector<float> order_contributions(const std::vector<TailorCoefficientsF16>& records,
                                       const std::vector<Vec3_f16>& directions) {
  DeviceCopy<TailorCoefficientsF16> device_records(records);
  DeviceCopy<Vec3_f16> device_directions(directions);
  DeviceCopy<float> terms(3 * records.size(), 0);
  korvex::launch_kernel(order_contributions_kernel, dim3(blocks_for(records.size())), dim3(kBlock), 0, 0,
                        device_records.get(), device_directions.get(), unsigned(records.size()), terms.get());
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  return terms.download();
}

std::vector<float> node_approximations(const std::vector<Vec3>& queries, const std::vector<Vec3>& centers,
                                       const std::vector<TailorCoefficientsF16>& records) {
  DeviceCopy<Vec3> device_queries(queries);
  DeviceCopy<Vec3> device_centers(centers);
  DeviceCopy<TailorCoefficientsF16> device_records(records);
  DeviceCopy<float> values(queries.size(), 0);
  korvex::launch_kernel(node_approximation_kernel, dim3(blocks_for(queries.size())), dim3(kBlock), 0, 0,
                        device_queries.get(), device_centers.get(), device_records.get(), unsigned(queries.size()),
                        values.get());
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  return values.download();
}

// --- A scalar emulation of the order functions, step by step as the expansion fixes them ---------------

double h(double x) { return reference::round_binary16(x); }
double bf(double x) { return reference::round_bfloat16(x); }

struct WideRecord {
  std::array<double, 3> z;
  std::array<double, 9> f;
  std::array<double, 18> s;
};

WideRecord widen(TailorCoefficientsF16 const& record) {
  const TailorCoefficients c = TailorCoefficients::from_f16(record);
  WideRecord w;
  w.z = {c.zero_order.x, c.zero_order.y, c.zero_order.z};
  for (int k = 0; k < 9; ++k) w.f[k] = c.first_order.m[k];
  for (int k = 0; k < 18; ++k) w.s[k] = c.second_order.m[k];
  return w;
}

// Sums and products of the inputs used here are exact in double, and fma is one rounding of the exact value.
double emulated_zero_order(WideRecord const& r, reference::Vec const& u) {
  return h(h(std::fma(r.z[2], u[2], h(r.z[0] * u[0]))) + h(r.z[1] * u[1]));
}

double emulated_first_order(WideRecord const& r, reference::Vec const& u) {
  const auto& F = r.f;
  const double tr = h(h(F[0] + F[4]) + F[8]);
  const double s01 = h(F[1] + F[3]), s02 = h(F[2] + F[6]), s12 = h(F[5] + F[7]);
  const double xx = h(u[0] * u[0]), yy = h(u[1] * u[1]), zz = h(u[2] * u[2]);
  const double xy = h(u[0] * u[1]), xz = h(u[0] * u[2]), yz = h(u[1] * u[2]);
  const double a = h(std::fma(s02, xz, h(std::fma(F[8], zz, h(F[0] * xx)))));
  const double b = h(std::fma(s12, yz, h(std::fma(s01, xy, h(F[4] * yy)))));
  return h(tr - h(h(a + b) * 3.0));
}

double emulated_second_order(WideRecord const& r, reference::Vec const& u) {
  const auto& S = r.s;
  const double bx = bf(bf(S[0] + S[4]) + S[8]), by = bf(bf(S[3] + S[10]) + S[14]), bz = bf(bf(S[6] + S[13]) + S[17]);
  const double ex = bf(bf(S[0] + S[9]) + S[15]), ey = bf(bf(S[1] + S[10]) + S[16]), ez = bf(bf(S[2] + S[11]) + S[17]);
  const double vx = bf(u[0]), vy = bf(u[1]), vz = bf(u[2]);
  const double bu = bf(bf(bf(bx * vx) + bf(by * vy)) + bf(bz * vz));
  const double eu = bf(bf(bf(ex * vx) + bf(ey * vy)) + bf(ez * vz));
  const double xx = bf(vx * vx), yy = bf(vy * vy), zz = bf(vz * vz);
  const double xy = bf(vx * vy), xz = bf(vx * vz), yz = bf(vy * vz);
  const double m[18] = {bf(xx * vx),     bf(xx * vy),     bf(xx * vz),     bf(xy * vx) * 2, bf(xy * vy) * 2,
                        bf(xz * vy) * 2, bf(xz * vx) * 2, bf(yz * vx) * 2, bf(xz * vz) * 2, bf(yy * vx),
                        bf(yy * vy),     bf(yy * vz),     bf(yz * vx) * 2, bf(yz * vy) * 2, bf(yz * vz) * 2,
                        bf(zz * vx),     bf(zz * vy),     bf(zz * vz)};
  double even = bf(S[0] * m[0]);
  double odd = bf(S[1] * m[1]);
  for (int p = 2; p < 18; p += 2) {
    even = bf(std::fma(S[p], m[p], even));
    odd = bf(std::fma(S[p + 1], m[p + 1], odd));
  }
  const double cubic = bf(even + odd);
  return bf(bf(cubic * 15.0) - bf(std::fma(bu, 6.0, bf(eu * 3.0))));
}

// --- Random inputs ------------------------------------------------------------------------------------

// Magnitudes 2^-6 to 2^6 with random signs, some exact zeros.
float random_coefficient(std::mt19937& rng) {
  std::uniform_real_distribution<float> exponent(-6.0f, 6.0f);
  const float magnitude = std::exp2(exponent(rng));
  const unsigned pick = rng() % 16;
  return pick == 0 ? 0.0f : (pick % 2 ? magnitude : -magnitude);
}

TailorCoefficients random_working_record(std::mt19937& rng) {
  TailorCoefficients c;
  c.zero_order = {random_coefficient(rng), random_coefficient(rng), random_coefficient(rng)};
  for (float& v : c.first_order.m) v = random_coefficient(rng);
  for (float& v : c.second_order.m) v = random_coefficient(rng) * 0.25f;
  return c;
}

Vec3 random_direction(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  Vec3 v{normal(rng), normal(rng), normal(rng)};
  return v * (1.0f / v.length());
}

TEST(NodeApproximation, OrderFunctionsRoundAfterEveryOperation) {
  std::mt19937 rng(7);
  std::vector<TailorCoefficientsF16> records;
  std::vector<Vec3_f16> directions;
  for (int i = 0; i < 4000; ++i) {
    records.push_back(pack(random_working_record(rng)));
    directions.push_back(Vec3_f16::from_float(random_direction(rng)));
  }
  // Axis directions and their negatives, where several products vanish.
  for (const Vec3 axis : {Vec3{1, 0, 0}, Vec3{0, -1, 0}, Vec3{0, 0, 1}}) {
    records.push_back(pack(random_working_record(rng)));
    directions.push_back(Vec3_f16::from_float(axis));
  }
  const std::vector<float> terms = order_contributions(records, directions);
  int mismatches = 0;
  for (std::size_t i = 0; i < records.size() && mismatches < 10; ++i) {
    const WideRecord r = widen(records[i]);
    const Vec3 u = Vec3::from_f16(directions[i]);
    const reference::Vec ud{u.x, u.y, u.z};
    const double expected[3] = {emulated_zero_order(r, ud), emulated_first_order(r, ud), emulated_second_order(r, ud)};
    for (int order = 0; order < 3; ++order) {
      if (std::bit_cast<std::uint32_t>(terms[3 * i + order]) != std::bit_cast<std::uint32_t>(float(expected[order]))) {
        ADD_FAILURE() << "record " << i << " order " << order << ": " << terms[3 * i + order]
                      << " != " << expected[order];
        ++mismatches;
      }
    }
  }
}

// --- The whole value against the float64 expansion -----------------------------------------------------

// The expansion in float64 from the stored (widened) coefficients and the exact direction, with the error that
// the binary16 / bfloat16 roundings of each order allow: a few units of the format's roundoff times the sum of
// the magnitudes of the terms that order adds up.
struct Float64Expansion {
  double value;
  double allowed_error;
};

Float64Expansion float64_expansion(WideRecord const& w, reference::Vec const& c, reference::Vec const& q) {
  const reference::Vec r = reference::sub(c, q);
  const double R = reference::norm(r);
  const reference::Vec u{r[0] / R, r[1] / R, r[2] / R};
  const auto S = [&](int a, int b, int k) {
    const int pair = a == b ? (a == 0 ? 0 : a == 1 ? 3 : 5) : (a + b == 1 ? 1 : a + b == 2 ? 2 : 4);
    return w.s[3 * pair + k];
  };
  double w0 = 0, w0_size = 0, w1 = 0, w1_size = 0, w2 = 0, w2_size = 0;
  for (int i = 0; i < 3; ++i) {
    w0 += w.z[i] * u[i];
    w0_size += std::abs(w.z[i] * u[i]);
    w1 += w.f[4 * i];
    w1_size += std::abs(w.f[4 * i]);
    for (int j = 0; j < 3; ++j) {
      w1 -= 3 * w.f[3 * i + j] * u[i] * u[j];
      w1_size += 3 * std::abs(w.f[3 * i + j] * u[i] * u[j]);
      for (int k = 0; k < 3; ++k) {
        const double linear = -3.0 * S(i, j, k) * ((i == k) * u[j] + (j == k) * u[i] + (i == j) * u[k]);
        const double cubic = 15.0 * S(i, j, k) * u[i] * u[j] * u[k];
        w2 += linear + cubic;
        w2_size += std::abs(linear) + std::abs(cubic);
      }
    }
  }
  const double t = 1.0 / (4.0 * std::numbers::pi);
  const double value = t * (w0 / (R * R) + w1 / (R * R * R) + w2 / (R * R * R * R));
  const double allowed = t * (6 * 0x1p-11 * w0_size / (R * R) + 12 * 0x1p-11 * w1_size / (R * R * R) +
                              24 * 0x1p-8 * w2_size / (R * R * R * R)) +
                         1e-6 * std::abs(value);
  return {value, allowed};
}

TEST(NodeApproximation, AgreesWithTheFloat64ExpansionWithinTheRoundings) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> coordinate(-3.0f, 3.0f);
  std::uniform_real_distribution<float> distance(0.5f, 20.0f);
  std::vector<Vec3> queries, centers;
  std::vector<TailorCoefficientsF16> records;
  for (int i = 0; i < 3000; ++i) {
    const Vec3 c{coordinate(rng), coordinate(rng), coordinate(rng)};
    centers.push_back(c);
    queries.push_back(c - random_direction(rng) * distance(rng));
    records.push_back(pack(random_working_record(rng)));
  }
  const std::vector<float> values = node_approximations(queries, centers, records);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Float64Expansion expected = float64_expansion(widen(records[i]), {centers[i].x, centers[i].y, centers[i].z},
                                                        {queries[i].x, queries[i].y, queries[i].z});
    ASSERT_NEAR(values[i], expected.value, expected.allowed_error) << i;
  }
}

TEST(NodeApproximation, AlongTheXAxisOnlyTheXTermsContribute) {
  std::mt19937 rng(5);
  const TailorCoefficientsF16 record = pack(random_working_record(rng));
  const WideRecord w = widen(record);
  const double R = 4.0;  // u = (1, 0, 0) and 1/R exactly
  const std::vector<float> values = node_approximations({{1, 2, 3}}, {{1 + 4, 2, 3}}, {record});
  const double& Sxxx = w.s[0];
  const double bx = w.s[0] + w.s[4] + w.s[8], ex = w.s[0] + w.s[9] + w.s[15];
  const double expected = (w.z[0] / (R * R) + (w.f[0] + w.f[4] + w.f[8] - 3 * w.f[0]) / (R * R * R) +
                           (15 * Sxxx - 6 * bx - 3 * ex) / (R * R * R * R)) /
                          (4 * std::numbers::pi);
  EXPECT_NEAR(values[0], expected, float64_expansion(w, {5, 2, 3}, {1, 2, 3}).allowed_error);
}

TEST(NodeApproximation, AZeroOrderRecordOfOnePointIsItsDipole) {
  const PointNormal point{{0.5f, -1.0f, 2.0f}, {0.3f, 0.8f, -0.2f}};
  Vec3 zero;
  Mat3x3 first;
  Tensor3_compressed second;
  point.get_tailor_terms(point.position, true, zero, first, second);
  TailorCoefficients c{zero, first, second};
  const std::vector<Vec3> queries = {{3, 1, 2}, {-4, -1, 0}, {0.5f, 9, 2}, {10, 10, 10}};
  const std::vector<float> values = node_approximations(queries, std::vector<Vec3>(queries.size(), point.position),
                                                        std::vector(queries.size(), pack(c)));
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const float dipole = point.contributionToQuery(queries[i], std::numeric_limits<float>::infinity());
    EXPECT_NEAR(values[i], dipole, 3 * 0x1p-11 * std::abs(dipole)) << i;
  }
}

// --- Truncation error on real clusters -----------------------------------------------------------------

// One cluster's record as the build makes it: the area-weighted centre, the float sums of the terms of its
// triangles about that centre, packed once; and its radius.
struct Cluster {
  std::vector<float> rows;  // N x 9
  Vec3 center;
  float radius;
  TailorCoefficientsF16 record;
};

Cluster make_cluster(const std::vector<float>& rows) {
  Cluster cluster{rows, {0, 0, 0}, 0.0f, {}};
  std::vector<Triangle> triangles;
  for (std::size_t t = 0; t < rows.size(); t += 9) {
    triangles.push_back({{rows[t], rows[t + 1], rows[t + 2]},
                         {rows[t + 3], rows[t + 4], rows[t + 5]},
                         {rows[t + 6], rows[t + 7], rows[t + 8]}});
  }
  Vec3 weighted{0, 0, 0};
  float weight = 0;
  for (const Triangle& t : triangles) {
    weighted += t.centroid() * t.get_weight();
    weight += t.get_weight();
  }
  cluster.center = weighted * (1.0f / weight);
  TailorCoefficients sum{};
  for (const Triangle& t : triangles) {
    TailorCoefficients terms;
    t.get_tailor_terms(cluster.center, true, terms.zero_order, terms.first_order, terms.second_order);
    sum.zero_order += terms.zero_order;
    sum.first_order += terms.first_order;
    for (int k = 0; k < 18; ++k) sum.second_order.m[k] += terms.second_order.m[k];
    cluster.radius = std::max(cluster.radius, t.max_distance_to(cluster.center));
  }
  cluster.record = pack(sum);
  return cluster;
}

// Largest error over 26 directions at distance k·radius, relative to the size of the order-0 term there.
struct ErrorAtDistance {
  double device;   // the stored expansion, evaluated on the device
  double float64;  // the float64 expansion of the exact moments
};

ErrorAtDistance truncation_error(const Cluster& cluster, double k) {
  const reference::Vec c{cluster.center.x, cluster.center.y, cluster.center.z};
  const reference::Moments moments = reference::triangle_moments(cluster.rows, c);
  std::vector<Vec3> queries;
  for (int x = -1; x <= 1; ++x) {
    for (int y = -1; y <= 1; ++y) {
      for (int z = -1; z <= 1; ++z) {
        if (x || y || z) {
          const Vec3 direction = Vec3{float(x), float(y), float(z)} * (1.0f / std::sqrt(float(x * x + y * y + z * z)));
          queries.push_back(cluster.center + direction * float(k * cluster.radius));
        }
      }
    }
  }
  const std::vector<float> values = node_approximations(queries, std::vector(queries.size(), cluster.center),
                                                        std::vector(queries.size(), cluster.record));
  const double distance = k * cluster.radius;
  const double scale = reference::norm(moments.zero) / (4 * std::numbers::pi * distance * distance);
  ErrorAtDistance error{0, 0};
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const reference::Vec q{queries[i].x, queries[i].y, queries[i].z};
    const double exact =
        reference::triangle_winding_numbers(cluster.rows, {queries[i].x, queries[i].y, queries[i].z})[0];
    error.device = std::max(error.device, std::abs(values[i] - exact) / scale);
    error.float64 = std::max(error.float64, std::abs(reference::far_field(moments, c, q) - exact) / scale);
  }
  return error;
}

// Third order: the error falls like (radius / distance)^3 relative to the order-0 term, until the binary16
// storage of orders 0 and 1 (about 2^-11 relative) takes over.
void expect_second_order_convergence(const Cluster& cluster) {
  double previous = 0;
  for (const double k : {2.0, 4.0, 8.0, 16.0, 32.0}) {
    const ErrorAtDistance error = truncation_error(cluster, k);
    const double cubic = 1.0 / (k * k * k);
    EXPECT_LT(error.float64, 0.5 * cubic) << "k = " << k;
    EXPECT_LT(error.device, error.float64 + 3 * 0x1p-11) << "k = " << k;
    if (k > 2.0 && k <= 8.0) {
      EXPECT_GT(previous / error.float64, 5.0) << "k = " << k;  // ≈ 8 per doubling
    }
    previous = error.float64;
  }
  EXPECT_LT(truncation_error(cluster, 4.0).device, 0.5 / 64);
}

TEST(NodeApproximation, ConvergesLikeASecondOrderExpansionOnAGeneratedCluster) {
  const std::vector<float> rows = reference::triangle_rows(reference::torus(1.0, 0.4, 24, 16));
  // 32 triangles of adjacent faces: 4 x 4 quads of the torus.
  std::vector<float> cluster_rows;
  for (unsigned i = 0; i < 4; ++i) {
    const std::size_t first = (i * 16) * 2 * 9;
    cluster_rows.insert(cluster_rows.end(), rows.begin() + first, rows.begin() + first + 8 * 9);
  }
  expect_second_order_convergence(make_cluster(cluster_rows));
}

TEST(NodeApproximation, ConvergesLikeASecondOrderExpansionOnARealMesh) {
  const std::string path = reference::test_data_path("meshes/elephant.off");
  const auto mesh = reference::load_off(path);
  if (!mesh) GTEST_SKIP() << reference::missing_data_message(path);
  // The 32 faces whose centroids are nearest vertex 0.
  const std::vector<float> rows = reference::triangle_rows(*mesh);
  const auto& v0 = mesh->vertices[0];
  std::vector<std::pair<double, std::size_t>> by_distance;
  for (std::size_t t = 0; t < rows.size(); t += 9) {
    double d2 = 0;
    for (int k = 0; k < 3; ++k) d2 += std::pow((rows[t + k] + rows[t + 3 + k] + rows[t + 6 + k]) / 3.0 - v0[k], 2);
    by_distance.push_back({d2, t});
  }
  std::partial_sort(by_distance.begin(), by_distance.begin() + 32, by_distance.end());
  std::vector<float> cluster_rows;
  for (int i = 0; i < 32; ++i) {
    const std::size_t t = by_distance[i].second;
    cluster_rows.insert(cluster_rows.end(), rows.begin() + t, rows.begin() + t + 9);
  }
  expect_second_order_convergence(make_cluster(cluster_rows));
}

// --- Faithful evaluation -----------------------------------------------------------------------------

// Records at the edge of what the build lets the traversal evaluate (every order-0 value ±2^14, order 1 ±2^12,
// order 2 ±2^24, random signs) are finite in every direction, from just beyond the minimum far-field distance to
// far away; records beyond it, or whose binary16 values lost their precision to underflow, get an infinite radius.
TEST(NodeApproximation, RecordsAtTheEdgeOfTheBinary16RangeEvaluateFinitely) {
  std::mt19937 rng(11);
  std::bernoulli_distribution sign;
  std::vector<Vec3> queries, centers;
  std::vector<TailorCoefficientsF16> records;
  for (int i = 0; i < 3000; ++i) {
    TailorCoefficients c;
    c.zero_order = {sign(rng) ? 16384.0f : -16384.0f, sign(rng) ? 16384.0f : -16384.0f, sign(rng) ? 16384.0f : -16384.0f};
    for (float& v : c.first_order.m) v = sign(rng) ? 4096.0f : -4096.0f;
    for (float& v : c.second_order.m) v = sign(rng) ? 16777216.0f : -16777216.0f;
    ASSERT_FALSE(std::isinf(__half2float(approximation_radius(1.0f, c))));
    const float distance = std::array{1.01f * 0x1p-20f, 1e-3f, 1.0f, 1e6f}[i % 4];
    centers.push_back({0.25f, -0.5f, 0.125f});
    queries.push_back(centers.back() + random_direction(rng) * distance);
    records.push_back(pack(c));
  }
  const std::vector<float> values = node_approximations(queries, centers, records);
  for (std::size_t i = 0; i < values.size(); ++i) ASSERT_TRUE(std::isfinite(values[i])) << "record " << i;

  struct Case {
    const char* name;
    float zero, first, radius;
    bool usable;
  };
  const Case cases[] = {
      {"unit size", 0.5f, 0.25f, 1.0f, true},
      {"order 1 at 25000: stored finitely, but its binary16 sums overflow", 1.0f, 25000.0f, 1.0f, false},
      {"order 1 just above 2^12", 1.0f, 4100.0f, 1.0f, false},
      {"order 0 above 2^14", 20000.0f, 1.0f, 1.0f, false},
      {"order 0 beyond binary16", 70000.0f, 1.0f, 1.0f, false},
      {"order 1 deep in the binary16 subnormals (6e-8 against radius 1e-2)", 6e-6f, 6e-8f, 1e-2f, false},
      {"order 1 subnormal, 4 significant bits (2^-20)", 1e-4f, 9.6e-7f, 1e-2f, true},
      {"a closed part: order 0 near zero, order 1 large", 1e-7f, 0.3f, 1.0f, true},
      {"all at the centre: order 1 zero, radius 0", 0.5f, 0.0f, 0.0f, true},
      {"NaN", std::numeric_limits<float>::quiet_NaN(), 1.0f, 1.0f, false},
  };
  for (const Case& c : cases) {
    TailorCoefficients t{};
    t.zero_order = {c.zero, -0.5f * c.zero, 0.0f};
    t.first_order.m[0] = c.first;
    t.first_order.m[5] = -c.first;
    const float radius = __half2float(approximation_radius(c.radius, t));
    EXPECT_EQ(!std::isinf(radius), c.usable) << c.name;
  }
}

// --- The far-field test -------------------------------------------------------------------------------

TEST(ShouldNodeBeApproximated, StrictComparisonsThatFailOnNaN) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto box = [](Vec3 center, float radius) {
    AABB b = AABB::empty();
    b.center_of_mass = center;
    b.radius = __float2half_rn(radius);
    return b;
  };
  struct Case {
    const char* name;
    Vec3 query;
    AABB box;
    float beta_sq;
    float reach;
    int expected;
  };
  const Case cases[] = {
      {"farther than beta·radius", {5, 0, 0}, box({0, 0, 0}, 1), 4.0f, 0.0f, 1},
      {"exactly beta·radius away (strict)", {2, 0, 0}, box({0, 0, 0}, 1), 4.0f, 0.0f, 0},
      {"just beyond", {2.0001f, 0, 0}, box({0, 0, 0}, 1), 4.0f, 0.0f, 1},
      {"closer", {1, 1, 0}, box({0, 0, 0}, 1), 4.0f, 0.0f, 0},
      {"at the centre, beta 0", {1, 2, 3}, box({1, 2, 3}, 1), 0.0f, 0.0f, 0},
      {"at the centre of a point, beta 0", {1, 2, 3}, box({1, 2, 3}, 0), 0.0f, 0.0f, 0},
      {"beyond the radius, beta 0", {1, 2, 8.001f}, box({1, 2, 3}, 5), 0.0f, 0.0f, 1},
      {"inside the radius, beta 0: the expansion diverges there", {1, 2, 3.001f}, box({1, 2, 3}, 5), 0.0f, 0.0f, 0},
      {"infinite radius", {1e6f, 0, 0}, box({0, 0, 0}, 1e6f), 4.0f, 0.0f, 0},
      {"infinite radius, beta 0", {1e6f, 0, 0}, box({0, 0, 0}, inf), 0.0f, 0.0f, 0},
      {"NaN query", {nan, 0, 0}, box({0, 0, 0}, 1), 4.0f, 0.0f, 0},
      {"the binary16 radius is used", {2.0f, 0, 0}, box({0, 0, 0}, 0.99999f), 4.0f, 0.0f, 0},
      {"radius 0 within the reach (2 epsilon of points)", {0.007f, 0, 0}, box({0, 0, 0}, 0), 4.0f, 0.008f, 0},
      {"radius 0 beyond the reach", {0.009f, 0, 0}, box({0, 0, 0}, 0), 4.0f, 0.008f, 1},
      {"beyond beta·radius, within radius + reach", {2.5f, 0, 0}, box({0, 0, 0}, 1), 4.0f, 2.0f, 0},
      {"beyond beta·radius and radius + reach", {3.5f, 0, 0}, box({0, 0, 0}, 1), 4.0f, 2.0f, 1},
      {"NaN reach (epsilon NaN)", {5, 0, 0}, box({0, 0, 0}, 1), 4.0f, nan, 0},
      {"radius 0, closer than 2^-20: 1/R^4 could overflow", {1e-7f, 0, 0}, box({0, 0, 0}, 0), 4.0f, 0.0f, 0},
      {"radius 0, just beyond 2^-20", {1.0e-6f, 0, 0}, box({0, 0, 0}, 0), 4.0f, 0.0f, 1},
  };
  std::vector<Vec3> queries;
  std::vector<AABB> boxes;
  std::vector<float> beta_sq, reach;
  for (const Case& c : cases) {
    queries.push_back(c.query);
    boxes.push_back(c.box);
    beta_sq.push_back(c.beta_sq);
    reach.push_back(c.reach);
  }
  DeviceCopy<Vec3> device_queries(queries);
  DeviceCopy<AABB> device_boxes(boxes);
  DeviceCopy<float> device_beta_sq(beta_sq);
  DeviceCopy<float> device_reach(reach);
  DeviceCopy<int> approximated(queries.size(), 0xFF);
  korvex::launch_kernel(approximation_test_kernel, dim3(1), dim3(kBlock), 0, 0, device_queries.get(),
                        device_boxes.get(), device_beta_sq.get(), device_reach.get(), unsigned(queries.size()),
                        approximated.get());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<int> result = approximated.download();
  for (std::size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(result[i], cases[i].expected) << cases[i].name;
}

}  // namespace
