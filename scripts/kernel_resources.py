#!/usr/bin/env python3
"""Per-kernel GPU resources of the CUDA build, for every target architecture.

Reads the ptxas report that a CUDA build configured with -DKORVEX_KERNEL_RESOURCES=ON keeps next to each
kernel file's object (nothing is compiled a second time; a build directory without the option is
reconfigured with it and its library brought up to date). Prints, per kernel and architecture: registers
per thread, spill stores and loads, stack frame (local memory), static shared memory, and the theoretical
occupancy at the kernel's block size (read from src/cpp/launch_config.h) from the toolkit's header-only
occupancy calculator. The architectures are the build's CMAKE_CUDA_ARCHITECTURES. Needs no GPU.

  scripts/kernel_resources.py [--build-dir DIR] [--markdown] [--check]

--check fails when a kernel listed in STRICT spills registers or uses more local memory than it is allowed
(the traversal's per-thread list of a node's children), or when an architecture of the build has no report.
"""
import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAUNCH_CONFIG = os.path.join(ROOT, "src", "cpp", "launch_config.h")

# Per architecture (hardware facts, not the build's list): threads per SM, shared memory per SM, opt-in shared
# memory per block.
MULTIPROCESSORS = {
    "sm_75": (1024, 65536, 65536),
    "sm_80": (2048, 167936, 166912),
    "sm_86": (1536, 102400, 101376),
    "sm_89": (1536, 102400, 101376),
    "sm_90": (2048, 233472, 232448),
    "sm_120": (1536, 102400, 101376),
    "sm_121": (1536, 102400, 101376),
}

# Kernels that must not spill, with the local memory (stack frame bytes) they may use.
STRICT = {
    "compute_winding_numbers_kernel": 32,  # the per-thread list of a node's eight children
    "winding_gradients_kernel": 32,
    "populate_binary_tree_aabb_and_leaf_coefficients_kernel": 0,
    "exact_winding_numbers_kernel": 0,
    "closest_points_kernel": 0,
}

ENTRY = re.compile(r"Compiling entry function '(\S+)' for '(sm_\d+)'")
FRAME = re.compile(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads")
USAGE = re.compile(r"Used (\d+) registers(?:.*?(\d+) bytes smem)?")


def block_sizes():
    """Kernel name -> threads per block, from the "kernels:" comments above the block sizes of launch_config.h."""
    sizes, pending = {}, []
    with open(LAUNCH_CONFIG) as f:
        for line in f:
            comment = re.match(r"\s*///(.*)", line)
            size = re.match(r"inline constexpr unsigned k\w+BlockSize = (\d+);", line)
            if comment:
                if "kernels:" in comment.group(1):
                    pending = []
                pending += re.findall(r"\b\w+_kernel\b", comment.group(1).split("(")[0])
            elif size:
                sizes.update({name: int(size.group(1)) for name in pending})
                pending = []
            else:
                pending = []
    return sizes


def cache_value(build_dir, name):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].strip()
    except FileNotFoundError:
        pass
    return None


def ensure_reports(build_dir):
    """Brings the build's kernel objects, and with them their ptxas reports, up to date."""
    if cache_value(build_dir, "KORVEX_KERNEL_RESOURCES") != "ON" or cache_value(build_dir, "KORVEX_DEVICE") != "cuda":
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DKORVEX_DEVICE=cuda", "-DKORVEX_KERNEL_RESOURCES=ON"],
                       check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "korvex_core", "-j", str(os.cpu_count())], check=True,
                   stdout=subprocess.DEVNULL)


def architectures(build_dir):
    """The build's real targets as sm_XY (a virtual-only entry compiles no binary code for ptxas to report)."""
    listed = cache_value(build_dir, "CMAKE_CUDA_ARCHITECTURES") or ""
    return sorted({"sm_" + re.match(r"\d+", a).group(0) for a in listed.split(";") if re.match(r"\d+", a)},
                  key=lambda arch: int(arch[3:]))


def reports(build_dir):
    paths = glob.glob(os.path.join(build_dir, "**", "kernels", "*.cu.o.ptxas"), recursive=True)
    if not paths:
        sys.exit(f"no ptxas reports in {build_dir}: configure it with -DKORVEX_KERNEL_RESOURCES=ON")
    for path in sorted(paths):
        with open(path) as f:
            yield f.read()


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


def occupancy(tool, arch, registers, shared, block):
    major, minor = divmod(int(arch[3:]), 10)
    threads, smem, optin = MULTIPROCESSORS[arch]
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
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "cuda"))
    parser.add_argument("--markdown", action="store_true", help="print a Markdown table")
    parser.add_argument("--check", action="store_true", help="fail when a strict kernel spills")
    args = parser.parse_args()

    ensure_reports(args.build_dir)
    targets = architectures(args.build_dir)
    unknown = [arch for arch in targets if arch not in MULTIPROCESSORS]
    if unknown:
        sys.exit(f"no multiprocessor figures for {', '.join(unknown)}: add them to MULTIPROCESSORS")
    sizes = block_sizes()
    with tempfile.TemporaryDirectory() as tmp:
        tool = os.path.join(tmp, "occupancy")
        subprocess.run(["g++", "-std=c++17", "-O1", "-I/usr/local/cuda/include",
                        os.path.join(ROOT, "scripts", "occupancy.cpp"), "-o", tool], check=True)
        rows = sorted({row for report in reports(args.build_dir) for row in parse(report)})
        names = demangle(sorted({r[0] for r in rows}))
        table = []
        for mangled, arch, regs, stores, loads, frame, shared in rows:
            name = short_name(names[mangled])
            if "cub::" in name or "thrust::" in name:
                continue  # the sorting library's own kernels
            block = sizes.get(name.split("<")[0])
            if block is None:
                print(f"note: {name} has no block size in {os.path.relpath(LAUNCH_CONFIG, ROOT)}", file=sys.stderr)
                percent, limits = "?", "?"
            else:
                percent, limits = occupancy(tool, arch, regs, shared, block)
            table.append((name, arch, regs, stores, loads, frame, shared, block or "?", percent, limits))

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
        failures = [f"{r[0]} on {r[1]}: {r[3]} B spill stores, {r[4]} B spill loads, {r[5]} B local"
                    for r in table for key, allowed in STRICT.items()
                    if key == r[0].split("<")[0] and (r[3] or r[4] or r[5] > allowed)]
        reported = {r[1] for r in table}
        failures += [f"no ptxas report for {arch}" for arch in targets if arch not in reported]
        failures += [f"no report of the strict kernel {key}" for key in STRICT
                     if not any(r[0].split("<")[0] == key for r in table)]
        for failure in failures:
            print("FAIL " + failure, file=sys.stderr)
        return 1 if failures else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
