#!/usr/bin/env bash
# Installs what the tests need, builds both builds and runs every test, in two lanes side by side:
#   CPU device lane, one configuration after another:
#     1. CPU device build: all C++ tests;
#     2. CPU device build under AddressSanitizer and UndefinedBehaviorSanitizer: all C++ tests;
#     3. the Python module (CPU device build, pip install .): all Python tests;
#     4. the PyTorch operator's tests, with PyTorch from a directory kept on the machine (see torch_tests);
#   CUDA lane (output in build/cuda-lane.log, shown when it ends):
#     5. CUDA build: compiles and links everything for the GPU targets (the C++ tests' device code for the
#        first target, nothing run), checks that its Python module imports without a GPU and that building
#        an engine there raises the runtime's error (tests/cuda_build), and checks the kernels' register use
#        from the build's own ptxas reports (scripts/kernel_resources.py).
# The CUDA lane compiles with half of the cores; the CPU device lane, the longer one, with all of them, so
# that no core idles once the CUDA lane has ended.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh

jobs="$(nproc)"
cuda_jobs=$((jobs / 2 > 0 ? jobs / 2 : 1))
cpu_jobs="$jobs"
# OpenMP threads (Thrust on the CPU device) must not spin while the device workers run.
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-passive}"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_CUDA_COMPILER_LAUNCHER=ccache)
fi

build() {  # <build dir> <jobs> <cmake args...>
  local dir="$1" jobs="$2"; shift 2
  cmake -S . -B "$dir" -DKORVEX_WERROR=ON "${launcher[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# PyTorch from PyPI brings its CUDA libraries (5.6 GB installed; about 45 s from the package cache on this
# machine). The test environment does not carry it: it is installed once, with pip --target, into a directory
# that stays on the machine (KORVEX_TORCH_DIR, by default under ~/.cache), and put on the path of the one
# pytest run of the operator's tests. An environment that has torch itself ran those tests with the others.
torch_series="2.16"
torch_tests() {
  if python3 -c "import torch" 2>/dev/null; then
    return
  fi
  local python_tag dir
  python_tag="$(python3 -c 'import sys; print(f"py{sys.version_info[0]}{sys.version_info[1]}")')"
  dir="${KORVEX_TORCH_DIR:-$HOME/.cache/korvex/torch-$torch_series-$python_tag}"
  if ! PYTHONPATH="$dir" python3 -c "import torch" 2>/dev/null; then
    echo "== installing PyTorch into $dir (once per machine)"
    local partial="$dir.partial.$$"
    mkdir -p "$(dirname "$dir")"
    rm -rf "$partial"
    python3 -m pip install --quiet --disable-pip-version-check --target "$partial" "torch==$torch_series.*"
    if PYTHONPATH="$dir" python3 -c "import torch" 2>/dev/null; then
      rm -rf "$partial"  # another run installed it meanwhile
    else
      rm -rf "$dir"
      mv -T "$partial" "$dir"
    fi
  fi
  echo "== PyTorch operator (torch from $dir)"
  PYTHONPATH="$dir" python3 -m pytest -q tests/python/test_torch_op.py
}

cuda_lane() {
  echo "== CUDA build (compile and link only)"
  build build/cuda "$cuda_jobs" -DKORVEX_DEVICE=cuda -DKORVEX_BUILD_PYTHON=ON -DKORVEX_KERNEL_RESOURCES=ON \
    -DCMAKE_BUILD_TYPE=Release ${KORVEX_CUDA_ARCHITECTURES:+-DCMAKE_CUDA_ARCHITECTURES="$KORVEX_CUDA_ARCHITECTURES"}
  echo "== CUDA build's module on this machine: imports; without a GPU, building an engine raises the runtime's error"
  KORVEX_CUDA_MODULE_DIR="$root/build/cuda/src/bindings" python3 -m pytest -q tests/cuda_build
  echo "== GPU kernel resources: no register spills in the traversal, leaf-coefficient, exact and closest-point kernels"
  python3 scripts/kernel_resources.py --build-dir build/cuda --check >/dev/null
}

cpu_lane() {
  echo "== CPU device build"
  build build/cpu "$cpu_jobs" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  ctest --test-dir build/cpu --output-on-failure -j "$cpu_jobs"

  echo "== CPU device build, AddressSanitizer + UndefinedBehaviorSanitizer"
  build build/cpu-sanitize "$cpu_jobs" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DKORVEX_SANITIZE=address,undefined
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/cpu-sanitize --output-on-failure -j "$cpu_jobs"

  echo "== Python module (CPU device build, with the test controls of korvex_module.testing)"
  CMAKE_BUILD_PARALLEL_LEVEL="$cpu_jobs" python3 -m pip install --quiet --disable-pip-version-check \
    --no-build-isolation -C build-dir=build/python-tests -C cmake.define.KORVEX_PYTHON_TEST_HOOKS=ON \
    ${launcher:+-C cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache} .
  if compgen -G "tests/python/test_*.py" >/dev/null; then
    python3 -m pytest -q tests/python
  fi
  torch_tests
}

mkdir -p build
# The CUDA lane runs in its own process group, so that a failure of the CPU lane stops all of it.
set -m
cuda_lane >build/cuda-lane.log 2>&1 &
cuda_pid=$!
set +m
trap 'kill -- "-$cuda_pid" 2>/dev/null || true' EXIT
echo "== CUDA lane started alongside (log: build/cuda-lane.log)"

cpu_lane

cuda_status=0
wait "$cuda_pid" || cuda_status=$?
cat build/cuda-lane.log
if ((cuda_status != 0)); then
  echo "== the CUDA lane failed (status $cuda_status)"
  exit "$cuda_status"
fi
echo "== all tests passed"
