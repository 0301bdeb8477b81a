#!/usr/bin/env python3
"""Per-kernel GPU resources of the CUDA build, for every target architecture.

Recompiles each device-code file of the CUDA build with its own compile command
(from compile_commands.json) plus `-Xptxas=-v`, and prints, per kernel and
architecture: registers per thread, spill stores and loads, stack frame (local
memory), static shared memory, and the theoretical occupancy at the kernel's
block size from the toolkit's header-only occupancy calculator. Needs no GPU.

  scripts/kernel_resources.py [--build-dir DIR] [--markdown] [--check]

--check fails when a kernel listed in STRICT spills registers or uses more
local memory than it is allowed (the per-thread child list of the traversal).
"""
import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Per architecture: threads per SM, shared memory per SM, opt-in shared memory per block.
ARCHITECTURES = {
    "sm_75": (1024, 65536, 65536),
    "sm_80": (2048, 167936, 166912),
    "sm_86": (1536, 102400, 101376),
    "sm_89": (1536, 102400, 101376),
    "sm_90": (2048, 233472, 232448),
    "sm_120": (1536, 102400, 101376),
    "sm_121": (1536, 102400, 101376),
}

# Block size each kernel is launched with (substring of the demangled name).
BLOCK_SIZES = [
    ("compute_winding_numbers_brute_force_kernel", 256),
    ("compute_winding_numbers_kernel", 128),
    ("compute_winding_numbers_single_leaf_kernel", 256),
    ("exact_winding_numbers_kernel", 128),
    ("populate_binary_tree_aabb_and_leaf_coefficients_kernel", 256),
]
DEFAULT_BLOCK_SIZE = 256

# Kernels that must not spill, with the local memory (stack frame bytes) they may use.
STRICT = {
    "compute_winding_numbers_kernel": 32,  # the per-thread list of a node's eight children
    "populate_binary_tree_aabb_and_leaf_coefficients_kernel": 0,
    "exact_winding_numbers_kernel": 0,
}

ENTRY = re.compile(r"Compiling entry function '(\S+)' for '(sm_\d+)'")
FRAME = re.compile(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads")
USAGE = re.compile(r"Used (\d+) registers(?:.*?(\d+) bytes smem)?")


def configure(build_dir):
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DKORVEX_DEVICE=cuda", "-DKORVEX_BUILD_TESTS=OFF",
                    "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"], check=True, stdout=subprocess.DEVNULL)


def device_commands(build_dir):
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    return [e for e in entries if e["file"].endswith(".cu") and "/src/cpp/kernels/" in e["file"]]


def ptxas_report(entry):
    args = shlex.split(entry["command"])
    out = args.index("-o")
    with tempfile.TemporaryDirectory() as tmp:
        args[out + 1] = os.path.join(tmp, "kernel.o")
        result = subprocess.run(args + ["-Xptxas=-v"], cwd=entry["directory"], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"compiling {entry['file']} failed:\n{result.stderr}")
    return result.stderr


def demangle(names):
    result = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True)
    return dict(zip(names, result.stdout.splitlines()))


def parse(report):
    """Yields (mangled kernel, arch, registers, spill stores, spill loads, stack frame, static shared)."""
    current, frame = None, (0, 0, 0)
    for line in report.splitlines():
        if m := ENTRY.search(line):
            current, frame = (m.group(1), m.group(2)), (0, 0, 0)
        elif current and (m := FRAME.search(line)):
            frame = tuple(int(g) for g in m.groups())
        elif current and (m := USAGE.search(line)):
            yield current[0], current[1], int(m.group(1)), frame[1], frame[2], frame[0], int(m.group(2) or 0)
            current = None


def block_size(name):
    return next((size for key, size in BLOCK_SIZES if key in name), DEFAULT_BLOCK_SIZE)


def occupancy(tool, arch, registers, shared, block):
    major, minor = divmod(int(arch[3:]), 10)
    threads, smem, optin = ARCHITECTURES[arch]
    out = subprocess.run([tool, str(major), str(minor), str(threads), str(smem), str(optin), str(registers),
                          str(shared), str(block)], capture_output=True, text=True, check=True).stdout.split()
    return int(out[1]), out[2]


def short_name(name):
    """The kernel's name with its template arguments, without return type, namespaces and parameters."""
    name = name.replace("(anonymous namespace)::", "").replace("korvex::", "")
    name = re.sub(r"^void ", "", name)
    return re.sub(r"\(.*", "", name)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "cuda-resources"))
    parser.add_argument("--markdown", action="store_true", help="print a Markdown table")
    parser.add_argument("--check", action="store_true", help="fail when a strict kernel spills")
    args = parser.parse_args()

    configure(args.build_dir)
    with tempfile.TemporaryDirectory() as tmp:
        tool = os.path.join(tmp, "occupancy")
        subprocess.run(["g++", "-std=c++17", "-O1", "-I/usr/local/cuda/include",
                        os.path.join(ROOT, "scripts", "occupancy.cpp"), "-o", tool], check=True)
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
            reports = list(pool.map(ptxas_report, device_commands(args.build_dir)))
        rows = sorted({row for report in reports for row in parse(report)})
        names = demangle(sorted({r[0] for r in rows}))
        table = []
        for mangled, arch, regs, stores, loads, frame, shared in rows:
            name = short_name(names[mangled])
            if "cub::" in name or "thrust::" in name:
                continue  # the sorting library's own kernels
            block = block_size(name)
            percent, limits = occupancy(tool, arch, regs, shared, block)
            table.append((name, arch, regs, stores, loads, frame, shared, block, percent, limits))

    table.sort(key=lambda r: (r[0], int(r[1][3:])))
    header = ("kernel", "arch", "registers", "spill stores", "spill loads", "local bytes", "static shared",
              "block", "occupancy %", "limited by")
    if args.markdown:
        print("| " + " | ".join(header) + " |")
        print("|" + "---|" * len(header))
        for row in table:
            print("| " + " | ".join(str(v) for v in row) + " |")
    else:
        for row in [header] + table:
            print("  ".join(str(v).ljust(12) for v in row))

    if args.check:
        failures = [r for r in table for key, allowed in STRICT.items()
                    if key in r[0] and (r[3] or r[4] or r[5] > allowed)]
        for r in failures:
            print(f"FAIL {r[0]} on {r[1]}: {r[3]} B spill stores, {r[4]} B spill loads, {r[5]} B local", file=sys.stderr)
        return 1 if failures else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
