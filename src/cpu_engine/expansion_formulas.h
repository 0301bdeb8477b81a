#pragma once
// The three orders of an expansion's value (compute_node_approximation, kernels/node_approx.h) as sequences
// of operations in an arithmetic `a` that rounds each result to binary16 or to bfloat16, on one value or on
// eight lanes: written once for the engine's one-at-a-time and eight-at-once forms. An arithmetic has
// add, sub, mul, fma (rounded once), round (to its format), constant and, for bfloat16, twice (an exact
// doubling, not rounded). The functions take on the target
// of the code around their #include (a `#pragma GCC target` region), so that they inline the arithmetic's
// processor-specific operations.

namespace korvex::cpu_engine::expansion_formulas {

/// computeZeroOrderContribution from Z (3 values) and the binary16 direction u.
template <class A, class V>
[[gnu::always_inline]] inline V zero_order(A& a, V const (&z)[3], V ux, V uy, V uz) {
  const V x = a.mul(z[0], ux);
  const V y = a.mul(z[1], uy);
  return a.add(a.fma(z[2], uz, x), y);
}

/// computeFirstOrderContribution from F (9 values, row-major) and the binary16 direction u.
template <class A, class V>
[[gnu::always_inline]] inline V first_order(A& a, V const (&f)[9], V ux, V uy, V uz) {
  const V diag = a.add(f[0], f[4]);
  const V s12 = a.add(f[5], f[7]);
  const V s01 = a.add(f[1], f[3]);
  const V s02 = a.add(f[2], f[6]);
  const V trace = a.add(diag, f[8]);
  const V xx = a.mul(ux, ux), yy = a.mul(uy, uy);
  const V zz = a.mul(uz, uz), xy = a.mul(ux, uy);
  const V xz = a.mul(ux, uz), yz = a.mul(uy, uz);
  V first = a.mul(f[0], xx), second = a.mul(f[4], yy);
  first = a.fma(f[8], zz, first), second = a.fma(s01, xy, second);
  first = a.fma(s02, xz, first), second = a.fma(s12, yz, second);
  return a.sub(trace, a.mul(a.add(first, second), a.constant(3.0f)));
}

/// computeSecondOrderContribution from S (18 values in storage order) and the binary16 direction u.
template <class A, class V>
[[gnu::always_inline]] inline V second_order(A& a, V const (&s)[18], V ux, V uy, V uz) {
  const V vx = a.round(ux), vy = a.round(uy), vz = a.round(uz);
  const V b_x = a.add(a.add(s[0], s[4]), s[8]), e_x = a.add(a.add(s[0], s[9]), s[15]);
  const V b_y = a.add(a.add(s[3], s[10]), s[14]), e_y = a.add(a.add(s[1], s[10]), s[16]);
  const V b_z = a.add(a.add(s[6], s[13]), s[17]), e_z = a.add(a.add(s[2], s[11]), s[17]);
  const V bu = a.add(a.add(a.mul(b_x, vx), a.mul(b_y, vy)), a.mul(b_z, vz));
  const V eu = a.add(a.add(a.mul(e_x, vx), a.mul(e_y, vy)), a.mul(e_z, vz));
  const V xx = a.mul(vx, vx), yy = a.mul(vy, vy), zz = a.mul(vz, vz);
  const V xy = a.mul(vx, vy), xz = a.mul(vx, vz), yz = a.mul(vy, vz);
  // Two fused chains over the storage positions, the even and the odd ones, each value times its monomial
  // weight, formed where it is used so that few values are live at once. Off-diagonal offset pairs count
  // twice. Weights are 0 or lie in [2^-72, 1] (products of three binary16 direction components), so doubling
  // one is exact and is not rounded, and the kernel's factor 1 changes nothing.
  V even = a.mul(s[0], a.mul(xx, vx)), odd = a.mul(s[1], a.mul(xx, vy));
  even = a.fma(s[2], a.mul(xx, vz), even), odd = a.fma(s[3], a.twice(a.mul(xy, vx)), odd);
  even = a.fma(s[4], a.twice(a.mul(xy, vy)), even), odd = a.fma(s[5], a.twice(a.mul(xz, vy)), odd);
  even = a.fma(s[6], a.twice(a.mul(xz, vx)), even), odd = a.fma(s[7], a.twice(a.mul(yz, vx)), odd);
  even = a.fma(s[8], a.twice(a.mul(xz, vz)), even), odd = a.fma(s[9], a.mul(yy, vx), odd);
  even = a.fma(s[10], a.mul(yy, vy), even), odd = a.fma(s[11], a.mul(yy, vz), odd);
  even = a.fma(s[12], a.twice(a.mul(yz, vx)), even), odd = a.fma(s[13], a.twice(a.mul(yz, vy)), odd);
  even = a.fma(s[14], a.twice(a.mul(yz, vz)), even), odd = a.fma(s[15], a.mul(zz, vx), odd);
  even = a.fma(s[16], a.mul(zz, vy), even), odd = a.fma(s[17], a.mul(zz, vz), odd);
  const V cubic = a.add(even, odd);
  const V linear = a.fma(bu, a.constant(6.0f), a.mul(eu, a.constant(3.0f)));
  return a.sub(a.mul(cubic, a.constant(15.0f)), linear);
}

}  // namespace korvex::cpu_engine::expansion_formulas
