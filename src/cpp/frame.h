#pragma once
// The frame a surface is stored in: user coordinates x map to (x - origin) · scale, with scale an exact power
// of two, so that the scene box is centred on the origin with its longest side in [1, 2). Winding numbers do not
// change under translation and uniform scaling, so the tree and its binary16 expansions always see a scene of
// about unit size, whatever the user's units and placement. Queries map like points, epsilon like a length and
// scaled normals like an area (scale²). Scenes already near the origin at about unit size keep the identity.
#include <cuda_runtime.h>

#include <cmath>

#include "vec3.h"

/// Float bounding box of the input coordinates (NaN coordinates ignored).
struct FloatBox {
  Vec3 lo, hi;

  __host__ __device__ static FloatBox empty() {
    return {{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
  }
  __host__ __device__ static FloatBox of(Vec3 const& p) { return {p, p}; }
  __host__ __device__ static FloatBox merge(FloatBox const& a, FloatBox const& b) {
    return {{fminf(a.lo.x, b.lo.x), fminf(a.lo.y, b.lo.y), fminf(a.lo.z, b.lo.z)},
            {fmaxf(a.hi.x, b.hi.x), fmaxf(a.hi.y, b.hi.y), fmaxf(a.hi.z, b.hi.z)}};
  }
};

struct Frame {
  /// The user-unit point that maps to the frame's origin.
  Vec3 origin;
  /// Exact powers of two: scale maps user lengths into the frame, inverse_scale back.
  double scale;
  double inverse_scale;

  /// Queries with a frame coordinate beyond ±2^40 (2^40 scene sizes away) are moved onto that distance along
  /// their direction: there every term of the winding number is below 1e-24, and la·lb·lc of the exact
  /// evaluation stays finite.
  static constexpr double kFarQuery = 1099511627776.0;

  __host__ __device__ static Frame identity() { return {{0.0f, 0.0f, 0.0f}, 1.0, 1.0}; }

  /// The frame of a scene box: the identity when the box lies within [-64, 64]³, its longest side L is in
  /// [1/8, 64] (or 0) and it is not farther from the origin than 4·max(L, 1); otherwise the box's centre as
  /// origin and the power of two that brings L into [1, 2). A box without finite corners (no input, or
  /// infinite coordinates) keeps the identity.
  static Frame for_box(FloatBox const& box) {
    const double lo[3] = {box.lo.x, box.lo.y, box.lo.z}, hi[3] = {box.hi.x, box.hi.y, box.hi.z};
    double longest = 0.0, farthest = 0.0;
    for (int k = 0; k < 3; ++k) {
      if (!std::isfinite(lo[k]) || !std::isfinite(hi[k])) return identity();
      longest = std::fmax(longest, hi[k] - lo[k]);
      farthest = std::fmax(farthest, std::fmax(std::fabs(lo[k]), std::fabs(hi[k])));
    }
    const bool unit_size = longest == 0.0 || (longest >= 0.125 && longest <= 64.0);
    if (unit_size && farthest <= 64.0 && farthest <= 4.0 * std::fmax(longest, 1.0)) return identity();
    int exponent = 1;                                   // a single point: scale 1
    if (longest > 0.0) std::frexp(longest, &exponent);  // longest = m · 2^exponent, m in [0.5, 1)
    const Vec3 centre{static_cast<float>(0.5 * (lo[0] + hi[0])), static_cast<float>(0.5 * (lo[1] + hi[1])),
                      static_cast<float>(0.5 * (lo[2] + hi[2]))};
    return {centre, std::ldexp(1.0, 1 - exponent), std::ldexp(1.0, exponent - 1)};
  }

  __host__ __device__ bool is_identity() const {
    return scale == 1.0 && origin.x == 0.0f && origin.y == 0.0f && origin.z == 0.0f;
  }

  /// A surface point in the frame, rounded once from the exact value.
  __host__ __device__ Vec3 point_to_frame(Vec3 const& p) const {
    return {static_cast<float>((double(p.x) - origin.x) * scale), static_cast<float>((double(p.y) - origin.y) * scale),
            static_cast<float>((double(p.z) - origin.z) * scale)};
  }

  /// A query point in the frame; a finite query beyond kFarQuery is moved onto that distance along its
  /// direction, so that every finite query stays finite (NaN coordinates stay NaN).
  __host__ __device__ Vec3 query_to_frame(Vec3 const& p) const {
    double x = (double(p.x) - origin.x) * scale, y = (double(p.y) - origin.y) * scale,
           z = (double(p.z) - origin.z) * scale;
    const double largest = fmax(fmax(fabs(x), fabs(y)), fabs(z));
    if (largest > kFarQuery) {
      const double shrink = kFarQuery / largest;
      x *= shrink, y *= shrink, z *= shrink;
    }
    return {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
  }

  /// A scaled normal (an area) in the frame.
  __host__ __device__ Vec3 area_to_frame(Vec3 const& n) const {
    const double s2 = scale * scale;
    return {static_cast<float>(n.x * s2), static_cast<float>(n.y * s2), static_cast<float>(n.z * s2)};
  }

  /// A length (epsilon) in the frame.
  __host__ __device__ float length_to_frame(float length) const { return static_cast<float>(length * scale); }

  // Back to user units, for the dump.
  __host__ __device__ Vec3 point_to_user(Vec3 const& p) const {
    return {static_cast<float>(p.x * inverse_scale + origin.x), static_cast<float>(p.y * inverse_scale + origin.y),
            static_cast<float>(p.z * inverse_scale + origin.z)};
  }
  /// A moment of order k (k = 0 an area, 1 an area times a length, ...) back to user units.
  __host__ __device__ float moment_to_user(float value, int order) const {
    double factor = inverse_scale * inverse_scale;
    for (int k = 0; k < order; ++k) factor *= inverse_scale;
    return static_cast<float>(value * factor);
  }
};

/// The frame mappings as Thrust functors: the input of a build and the queries.
struct PointToFrame {
  Frame frame;
  __host__ __device__ Vec3 operator()(Vec3 const& p) const { return frame.point_to_frame(p); }
};
struct QueryToFrame {
  Frame frame;
  __host__ __device__ Vec3 operator()(Vec3 const& p) const { return frame.query_to_frame(p); }
};
struct AreaToFrame {
  Frame frame;
  __host__ __device__ Vec3 operator()(Vec3 const& n) const { return frame.area_to_frame(n); }
};
/// The float box of a point, for the reduction that measures the input.
struct PointBox {
  __host__ __device__ FloatBox operator()(Vec3 const& p) const { return FloatBox::of(p); }
};
struct MergeFloatBox {
  __host__ __device__ FloatBox operator()(FloatBox const& a, FloatBox const& b) const { return FloatBox::merge(a, b); }
};
/// A vector times a factor (a power of the frame's scale): derivatives and areas between the frame and the
/// user's units.
struct ScaledBy {
  float factor;
  __host__ __device__ Vec3 operator()(Vec3 const& v) const { return v * factor; }
};
