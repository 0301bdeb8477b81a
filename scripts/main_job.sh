#!/usr/bin/env bash
# The main job: installs what it needs (scripts/setup.sh: Debian packages, the PyPI packages of
# scripts/requirements.txt, the test data; then korvex_module for the CPU device and the korvex package and
# command), and runs scripts/main_job.py: `korvex sample` over the test data's real meshes, a table of what it
# wrote and how it compares with exact winding numbers, and the picture out/occupancy_samples.png.
# Arguments are passed on to main_job.py (--help lists them).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-passive}"  # Thrust's OpenMP threads must not spin beside the device workers
bash scripts/setup.sh
python3 -m pip install --quiet --disable-pip-version-check --no-build-isolation .
python3 scripts/main_job.py "$@"
