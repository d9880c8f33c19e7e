#!/usr/bin/env bash
# The Secret Service path: a private session bus (no service activation, so nothing starts behind our
# back) with keyring daemons of a throw-away user that this script starts and stops by PID.
# Run as: secret_service_test.sh PROBE
set -euo pipefail
probe="$1"

if [ -z "${KORVA_PRIVATE_BUS:-}" ]; then
  conf="$(mktemp)"
  cat >"$conf" <<'EOF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  rc=0
  KORVA_PRIVATE_BUS=1 dbus-run-session --config-file="$conf" -- "$0" "$@" || rc=$?
  rm -f "$conf"
  exit "$rc"
fi

work="$(mktemp -d)"
keyring=""
trap '[ -n "$keyring" ] && kill "$keyring" 2>/dev/null; rm -rf "$work"' EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_RUNTIME_DIR="$work/run" LOCALAPPDATA="$work/local"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset KORVA_SECRET_BACKEND
store="$LOCALAPPDATA/Korva"
passed=0

fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { passed=$((passed + 1)); }

owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}
# Runs a keyring daemon in the foreground (so its PID is ours) and waits until it owns the name.
start_keyring() {
  printf '%s' "$1" | gnome-keyring-daemon --foreground --replace --unlock --components=secrets >/dev/null 2>&1 &
  keyring=$!
  for _ in $(seq 100); do
    owned && return 0
    sleep 0.1
  done
  fail "keyring daemon did not start"
}
stop_keyring() {
  kill "$keyring"
  wait "$keyring" 2>/dev/null || true
  keyring=""
  for _ in $(seq 100); do
    owned || return 0
    sleep 0.1
  done
  fail "keyring daemon did not stop"
}
lock_keyring() {
  dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null
}
fresh_user() {
  rm -rf "$LOCALAPPDATA" "$HOME/.local/share/keyrings"
}
same() { cmp -s "$1" "$2"; }

# 1. The keyring answers: the key goes there, and a marker with its id beside the secrets.
start_keyring keyring-test-password
"$probe" describe | grep -q "Secret Service" || fail "Secret Service not chosen: $("$probe" describe)"
[ "$("$probe" write notes 'anahtar-çok-gizli')" = ok ] || fail "write"
[ "$("$probe" read notes)" = 'anahtar-çok-gizli' ] || fail "read back in a new process"
[ ! -e "$store/sealing.key" ] || fail "a key file was written although the Secret Service answered"
[ -s "$store/sealing-key.keyring" ] || fail "no marker of the keyring's key"
grep -q 'anahtar' "$store/notes-unlock.bin" && fail "sealed file holds the secret"
ok

# 2. Keyring gone (an outage, a lookup that fails): writes fail, nothing is replaced, no key file
#    appears; once it is back, what was sealed before opens again.
cp "$store/notes-unlock.bin" "$work/notes.before"
stop_keyring
[ "$("$probe" read notes)" = null ] || fail "read without the keyring"
[ "$("$probe" write notes 'başka')" = "error secure_storage" ] || fail "write without the keyring did not fail"
[ "$("$probe" write sync '{"d":1}')" = "error secure_storage" ] || fail "first sync write without the keyring"
[ ! -e "$store/sealing.key" ] || fail "a key file was made during the outage"
[ ! -e "$store/sync-device.bin" ] || fail "a sync record was written during the outage"
same "$store/notes-unlock.bin" "$work/notes.before" || fail "the sealed notes key changed during the outage"
[ "$("$probe" unreadable)" = 1 ] || fail "the outage's unreadable secret was not reported"
[ "$(DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-such-bus "$probe" write notes 'x')" = "error secure_storage" ] ||
  fail "a bus error did not fail the write"
start_keyring keyring-test-password
[ "$("$probe" read notes)" = 'anahtar-çok-gizli' ] || fail "secret sealed before the outage does not open after it"
[ "$("$probe" write sync '{"d":2}')" = ok ] || fail "write after the keyring came back"
[ "$("$probe" unreadable)" = 0 ] || fail "unreadable secrets after the keyring came back"
ok

# 3. Keyring locked at write time: the write fails and keeps the old value; no key is made.
lock_keyring
[ "$("$probe" write notes 'kilitliyken')" = "error secure_storage" ] || fail "write to a locked keyring did not fail"
same "$store/notes-unlock.bin" "$work/notes.before" || fail "the sealed notes key changed while locked"
[ ! -e "$store/sealing.key" ] || fail "a key file was made while the keyring was locked"
stop_keyring
start_keyring keyring-test-password
[ "$("$probe" read notes)" = 'anahtar-çok-gizli' ] || fail "secret does not open after unlocking"
ok

# 4. Key file and keyring both present (an earlier version forked a key file): both kinds of blob
#    open, new ones are sealed under the key file, which wins.
head -c 32 /dev/urandom >"$store/sealing.key"
chmod 600 "$store/sealing.key"
[ "$("$probe" read notes)" = 'anahtar-çok-gizli' ] || fail "keyring blob beside a key file"
[ "$("$probe" write mail 'posta-parolası' a@b.c)" = ok ] || fail "write beside both keys"
[ "$("$probe" read mail a@b.c)" = 'posta-parolası' ] || fail "read beside both keys"
"$probe" describe | grep -q "anahtar dosyası" || fail "the key file does not win"
[ "$("$probe" unreadable)" = 0 ] || fail "unreadable with both keys"
ok

# 5. Another keyring (its files gone, a new one started): old blobs read as nothing, are reported,
#    and are never sealed over with a key of the new keyring.
rm -f "$store/sealing.key" "$store/mail-secrets/"*.bin
stop_keyring
rm -rf "$HOME/.local/share/keyrings"
start_keyring other-password
[ "$("$probe" read notes)" = null ] || fail "foreign blob did not read as null"
[ "$("$probe" write notes 'yeni')" = "error secure_storage" ] || fail "a new keyring's key replaced the old one"
same "$store/notes-unlock.bin" "$work/notes.before" || fail "the foreign blob was overwritten"
[ "$("$probe" unreadable)" = 2 ] || fail "foreign blobs not reported: $("$probe" unreadable)"
ok

# 6. Keyring absent at first and present later: the key file made at first keeps serving.
stop_keyring
fresh_user
[ "$("$probe" write notes 'ilk')" = ok ] || fail "first write without a keyring"
[ -s "$store/sealing.key" ] || fail "no key file without a keyring"
start_keyring keyring-test-password
[ "$("$probe" write sync '{"d":3}')" = ok ] || fail "write once the keyring is there"
[ "$("$probe" read notes)" = 'ilk' ] || fail "secret of the key file after the keyring came"
[ ! -e "$store/sealing-key.keyring" ] || fail "a second key was put in the keyring"
"$probe" describe | grep -q "anahtar dosyası" || fail "the key file does not win once the keyring is there"
ok

echo "secret service path: $passed passed, 0 failed"
