#!/usr/bin/env bash
# Installs what building and testing korvex needs on a fresh Debian machine of
# this project's kind (g++, cmake, GoogleTest and the CUDA toolkit are there
# already). Quick and idempotent when nothing is missing.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

debian_packages=(cmake g++ libgtest-dev libbenchmark-dev libomp-dev ccache)
missing=()
for p in "${debian_packages[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if ((${#missing[@]})); then
  sudo_cmd=""; [[ $(id -u) -eq 0 ]] || sudo_cmd="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
fi

python3 -m pip install --quiet --disable-pip-version-check -r "$root/scripts/requirements.txt"
bash "$root/scripts/fetch_test_data.sh"
