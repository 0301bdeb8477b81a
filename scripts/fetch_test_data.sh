#!/usr/bin/env bash
# Real meshes and point clouds for tests and the main job, from Debian's
# libcgal-demo (CGAL's data set), extracted into tests/data/. Idempotent.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dest="$root/tests/data"
archive=/usr/share/doc/libcgal-dev/data.tar.gz
wanted=(
  data/meshes/elephant.off
  data/meshes/fandisk.off
  data/meshes/armadillo.off
  data/meshes/bunny00.off
  data/meshes/camel.off
  data/points_3/sphere_20k_normal.xyz
)

have_all() {
  for f in "${wanted[@]}"; do [[ -s "$dest/${f#data/}" ]] || return 1; done
}
have_all && exit 0

if [[ ! -f "$archive" ]]; then
  sudo_cmd=""; [[ $(id -u) -eq 0 ]] || sudo_cmd="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends libcgal-demo >/dev/null
fi
mkdir -p "$dest"
tar -xzf "$archive" -C "$dest" --strip-components=1 "${wanted[@]}"
have_all
