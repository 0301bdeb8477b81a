/*
 * Holds one compile-time string per Python-visible member, written as Python stub code. Each text
 * that names a device is joined from adjacent string literals, so KORVEX_DEVICE_WORD must itself
 * be a string literal macro; a constexpr variable would not compile there. The strings are
 * descriptions only: changing a type or default here does not change what the C++ methods accept
 * or do.
 */
#pragma once
// The signature texts that Python shows for the members of KorvexEngine. The array types name the module's
// device (cuda, or cpu in the CPU device build).
#include "dlpack_device.h"

namespace korvex::signatures {

// With the device word "cuda" this reads "Array[N, 3, 3; float32; cuda]". The constructor has one
// text for each kind of input: soup, mesh and oriented points.
inline constexpr const char* init_triangles =
    "def __init__(self, triangles: Array[N, 3, 3; float32; " KORVEX_DEVICE_WORD "]) -> None";
inline constexpr const char* init_mesh = "def __init__(self, vertices: Array[M, 3; float32; " KORVEX_DEVICE_WORD
                                         "], triange_indices: Array[N, 3; uint32; " KORVEX_DEVICE_WORD "]) -> None";
inline constexpr const char* init_points = "def __init__(self, points: Array[N, 3; float32; " KORVEX_DEVICE_WORD
                                           "], normals: Array[N, 3; float32; " KORVEX_DEVICE_WORD "]) -> None";
// Has no self parameter because it is a static factory that returns a new engine.
inline constexpr const char* solve_normals =
    "def solve_normals(pc: Array[N, 3; float32; " KORVEX_DEVICE_WORD
    "], extra_points: Array[K, 3; float32; " KORVEX_DEVICE_WORD "], extra_wn: Array[K; float32; " KORVEX_DEVICE_WORD
    "], pc_wn: Optional[Array[N; float32; " KORVEX_DEVICE_WORD "]] = None, alpha_extra: float = 0.2) -> KorvexEngine";
// The line break puts the decorator on its own line, as Python syntax requires; the other
// properties below do the same.
inline constexpr const char* scaled_normals = "@property\ndef scaled_normals(self) -> Array[N, 3]";
inline constexpr const char* compute = "def compute(self, queries: Array[N, 3; flaot32; " KORVEX_DEVICE_WORD
                                       "], beta: float32 = -1, epsilon: float32 = -1, stream: uint64_t = 0) -> Array";
inline constexpr const char* brute_force = "def brute_force(self, queries: Array[N, 3; float32, " KORVEX_DEVICE_WORD
                                           "], epsilon: float32 = -1, stream: uint64_t = 0)-> Array";
inline constexpr const char* exact =
    "def exact(self, queries: Array[N, 3; float32; " KORVEX_DEVICE_WORD "], stream: uint64_t = 0) -> Array";
inline constexpr const char* closest_point = "def closest_point(self, queries: Array[N, 3; float32; " KORVEX_DEVICE_WORD
                                             "], stream: uint64_t = 0) -> dict[str, Array]";
inline constexpr const char* signed_distance =
    "def signed_distance(self, queries: Array[N, 3; float32; " KORVEX_DEVICE_WORD
    "], stream: uint64_t = 0, absolute: bool = False) -> Array";
inline constexpr const char* gradient =
    "def gradient(self, queries: Array[N, 3; float32; " KORVEX_DEVICE_WORD
    "], beta: float = -1.0, epsilon: float = -1.0, stream: uint64_t = 0) -> Array[N, 3; float32; " KORVEX_DEVICE_WORD
    "]";
// M and N are separate letters because the position gradient can have a different number of rows
// than the normal gradient, while Q ties grad_output to the queries.
inline constexpr const char* vjp =
    "def vjp(self, queries: Array[Q, 3; float32; " KORVEX_DEVICE_WORD "], grad_output: Array[Q; float32; "
    KORVEX_DEVICE_WORD "], beta: float = -1.0, epsilon: float = -1.0, stream: uint64_t = 0) -> "
    "tuple[Array[M, 3; float32; " KORVEX_DEVICE_WORD "], Array[N, 3; float32; " KORVEX_DEVICE_WORD "]]";
// None stands for the empty optional that engines not made by solve_normals return.
inline constexpr const char* solver_report = "@property\ndef solver_report(self) -> dict[str, object] | None";
inline constexpr const char* boundary_edge_count = "@property\ndef boundary_edge_count(self) -> int";
inline constexpr const char* tree_statistics = "@property\ndef tree_statistics(self) -> dict[str, int]";
// Q is the number of queries in the last compute call, which this method differentiates.
inline constexpr const char* grad_scaled_normals =
    "def grad_scaled_normals(self, grad_output: Array[Q; float32; " KORVEX_DEVICE_WORD
    "]) -> Array[N, 3; float32; " KORVEX_DEVICE_WORD "]";
inline constexpr const char* grad_points =
    "def grad_points(self, grad_output: Array[Q; float32; " KORVEX_DEVICE_WORD "]) -> Array[N, 3; float32; cucda]";
inline constexpr const char* dump = "def dump(self) -> str";

}  // namespace korvex::signatures
