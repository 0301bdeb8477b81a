#!/usr/bin/env bash
# The main job: installs what it needs (scripts/setup.sh: Debian packages, the PyPI packages of
# scripts/requirements.txt, the test data; then the module korvex_module for the CPU device), and runs
# scripts/main_job.py, which prints timings and errors and writes out/winding_number_slice.png.
# Arguments are passed on to main_job.py (--help lists them).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-passive}"  # Thrust's OpenMP threads must not spin beside the device workers
bash scripts/setup.sh
python3 -m pip install --quiet --disable-pip-version-check --no-build-isolation .
python3 scripts/main_job.py "$@"
