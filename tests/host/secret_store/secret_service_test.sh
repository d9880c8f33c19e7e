#!/usr/bin/env bash
# The Secret Service path: a private session bus with an unlocked keyring of a throw-away user.
# Run as: dbus-run-session -- secret_service_test.sh PROBE
set -euo pipefail
probe="$1"
work="$(mktemp -d)"
keyring=""
trap '[ -n "$keyring" ] && kill "$keyring" 2>/dev/null; rm -rf "$work"' EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_RUNTIME_DIR="$work/run" LOCALAPPDATA="$work/local"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset KORVA_SECRET_BACKEND

# Runs a keyring daemon in the foreground (so its PID is ours) and waits until it owns the name.
start_keyring() {
  printf '%s' "$1" | gnome-keyring-daemon --foreground --replace --unlock --components=secrets >/dev/null 2>&1 &
  keyring=$!
  for _ in $(seq 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
      return 0
    fi
    sleep 0.1
  done
  echo "keyring daemon did not start" >&2
  exit 1
}
stop_keyring() {
  kill "$keyring"
  wait "$keyring" 2>/dev/null || true
  keyring=""
}
start_keyring keyring-test-password

fail() { echo "FAIL: $*" >&2; exit 1; }
"$probe" describe | grep -q "Secret Service" || fail "Secret Service not chosen: $("$probe" describe)"
[ "$("$probe" write notes 'anahtar-çok-gizli')" = ok ] || fail "write"
[ "$("$probe" read notes)" = 'anahtar-çok-gizli' ] || fail "read back in a new process"
[ ! -e "$LOCALAPPDATA/Korva/sealing.key" ] || fail "a key file was written although the Secret Service answered"
grep -q 'anahtar' "$LOCALAPPDATA/Korva/notes-unlock.bin" && fail "sealed file holds the secret"
# Another user's keyring (a fresh one) cannot open the blob: it reads as nothing stored.
stop_keyring
rm -rf "$HOME/.local/share/keyrings"
start_keyring other-password
[ "$("$probe" read notes)" = null ] || fail "foreign blob did not read as null"
echo "secret service path: 1 passed, 0 failed"
