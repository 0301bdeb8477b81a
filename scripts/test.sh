#!/usr/bin/env bash
# Installs what the tests need, builds both builds and runs every test:
#   1. CPU device build: all C++ tests;
#   2. CPU device build under AddressSanitizer and UndefinedBehaviorSanitizer: all C++ tests;
#   3. the Python module (CPU device build, pip install .): all Python tests;
#   4. CUDA build: compiles and links everything for the GPU targets, checks that its Python module imports
#      without a GPU and that building an engine there raises the runtime's error (tests/cuda_build), and
#      checks the kernels' register use (scripts/kernel_resources.py).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh

jobs="$(nproc)"
# OpenMP threads (Thrust on the CPU device) must not spin while the device workers run.
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-passive}"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_CUDA_COMPILER_LAUNCHER=ccache)
fi

build_and_test() {  # <build dir> <cmake args...>
  local dir="$1"; shift
  cmake -S . -B "$dir" -DKORVEX_WERROR=ON "${launcher[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== CPU device build"
build_and_test build/cpu -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build/cpu --output-on-failure -j "$jobs"

echo "== CPU device build, AddressSanitizer + UndefinedBehaviorSanitizer"
build_and_test build/cpu-sanitize -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DKORVEX_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/cpu-sanitize --output-on-failure -j "$jobs"

echo "== Python module (CPU device build, with the test controls of korvex_module.testing)"
python3 -m pip install --quiet --disable-pip-version-check --no-build-isolation \
  -C build-dir=build/python-tests -C cmake.define.KORVEX_PYTHON_TEST_HOOKS=ON \
  ${launcher:+-C cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache} .
if compgen -G "tests/python/test_*.py" >/dev/null; then
  python3 -m pytest -q tests/python
fi

echo "== CUDA build (compile and link only)"
build_and_test build/cuda -DKORVEX_DEVICE=cuda -DKORVEX_BUILD_PYTHON=ON -DKORVEX_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
  ${KORVEX_CUDA_ARCHITECTURES:+-DCMAKE_CUDA_ARCHITECTURES="$KORVEX_CUDA_ARCHITECTURES"}
echo "== CUDA build's module on this machine: imports; without a GPU, building an engine raises the runtime's error"
KORVEX_CUDA_MODULE_DIR="$root/build/cuda/src/bindings" python3 -m pytest -q tests/cuda_build
echo "== GPU kernel resources: no register spills in the traversal and leaf-coefficient kernels"
python3 scripts/kernel_resources.py --build-dir build/cuda-resources --check >/dev/null
echo "== all tests passed"
