#!/usr/bin/env bash
# Cross-builds the Windows pieces with MinGW and runs their test program under Wine, in throw-away
# prefixes.
#   run_tests.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:?build folder}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/../cmake/mingw-w64.cmake" >/dev/null
cmake --build "$build" >/dev/null
exe="$build/korva-win-tests.exe"

work="$(mktemp -d)"
prefixes=()
cleanup() {
  for p in "${prefixes[@]}"; do WINEPREFIX="$p" wineserver -k 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=

winpath() { printf 'Z:%s' "${1//\//\\}"; }

new_prefix() {
  local p="$work/$1"
  mkdir -p "$p" "$work/$1-local"
  prefixes+=("$p")
  WINEPREFIX="$p" wineboot --init >/dev/null 2>&1
  WINEPREFIX="$p" wineserver -w
}
in_prefix() { local name="$1"; shift; WINEPREFIX="$work/$name" KORVA_TEST_LOCALAPPDATA="$(winpath "$work/$name-local")" wine "$exe" "$@" 2>/dev/null | tr -d '\r' || true; }

new_prefix a
failed=0
check() { if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: got '$2', want '$3'"; failed=$((failed + 1)); fi; }

# The in-process cases.
out="$(in_prefix a)"
echo "$out"
last="$(printf '%s\n' "$out" | tail -n 1)"
case "$last" in *" 0 failed") ;; *) failed=$((failed + 1)) ;; esac

# Across processes of one prefix the sealed record reads back. (Wine's DPAPI seals with one fixed
# key for every prefix, so "another user cannot open it" is only observable on real Windows.)
check "write in prefix a" "$(in_prefix a write sync '{"deviceId":"x"}')" ok
check "read back in prefix a" "$(in_prefix a read sync)" 'value:{"deviceId":"x"}'

# The theme value as the registry holds it.
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize'
WINEPREFIX="$work/a" wine reg delete "$key" /v AppsUseLightTheme /f >/dev/null 2>&1 || true
check "theme value missing" "$(in_prefix a theme)" none
WINEPREFIX="$work/a" wine reg add "$key" /v AppsUseLightTheme /t REG_DWORD /d 0 /f >/dev/null 2>&1
check "theme value 0 (dark)" "$(in_prefix a theme)" 0
WINEPREFIX="$work/a" wine reg add "$key" /v AppsUseLightTheme /t REG_DWORD /d 1 /f >/dev/null 2>&1
check "theme value 1 (light)" "$(in_prefix a theme)" 1

if [ "$failed" -ne 0 ]; then
  echo "windows pieces: $failed failing check(s)"
  exit 1
fi
echo "windows pieces under wine: all passed"
