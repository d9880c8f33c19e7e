#!/usr/bin/env bash
# Installs what is missing, builds Korva and starts the desktop program.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/bootstrap.sh"

build="$root/build"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Clones in other folders share the cache: paths below the tree are hashed relative to it.
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVA_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" --target korva korva-cli -j2

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Ekran bulunamadı (DISPLAY boş); Korva sanal bir X sunucusunda (Xvfb) açılıyor." >&2
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$build/host/korva" "$@"
fi
exec "$build/host/korva" "$@"
