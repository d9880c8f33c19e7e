#!/usr/bin/env bash
# Builds the Debian packages korva and korva-sync-server from a clean tree into dist/.
# Arguments go to CMake, e.g. the release channel: -DKORVA_RELEASE_HOST=… -DKORVA_RELEASE_PUBLIC_KEY=…
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/bootstrap.sh"

# The packages' changelog is dated by the commit, so two builds of one commit are alike.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
  SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct)"
  export SOURCE_DATE_EPOCH
fi

build="$root/build-package"
dist="$root/dist"
rm -rf "$build"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Clones in other folders share the cache: paths below the tree are hashed relative to it.
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
fi
# The test build's flags, so the compiler cache serves both; cpack strips the debug information.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVA_BUILD_TESTS=OFF "${launcher[@]}" "$@"
cmake --build "$build" -j2
mkdir -p "$dist"
rm -f "$dist"/korva_*.deb "$dist"/korva-sync-server_*.deb
cpack --config "$build/CPackConfig.cmake" -B "$build/cpack"
mv "$build"/cpack/*.deb "$dist/"
ls -l "$dist"/*.deb
