#!/usr/bin/env bash
# Checks the two Debian packages as a user and an operator would meet them: metadata, contents,
# an install into a throw-away root, the installed programs running from there, the man pages
# against the programs' own --help, and the service units.
#   check_packages.sh DIST_DIR VERSION SOURCE_DIR BUILD_DIR
set -uo pipefail
dist="$1" version="$2" source="$3" build_dir="$4"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
check() { # check DESCRIPTION COMMAND...
  local what="$1"
  shift
  "$@" >/dev/null 2>&1 || fail "$what"
}

tmp="$(mktemp -d)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# Debian's own interpreter: it has the X11 module the window check uses.
py=/usr/bin/python3
arch="$(dpkg --print-architecture)"
desktop="$dist/korva_${version}_${arch}.deb"
server="$dist/korva-sync-server_${version}_${arch}.deb"
for deb in "$desktop" "$server"; do
  [ -f "$deb" ] || { echo "FAIL: $deb was not built; found: $(ls "$dist")" >&2; exit 1; }
done

# --- metadata -----------------------------------------------------------------------------------
field() { dpkg-deb -f "$1" "$2"; }
for deb in "$desktop" "$server"; do
  [ "$(field "$deb" Version)" = "$version" ] || fail "$(basename "$deb"): Version is $(field "$deb" Version)"
  [ "$(field "$deb" Architecture)" = "$arch" ] || fail "$(basename "$deb"): Architecture"
  [ -n "$(field "$deb" Maintainer)" ] || fail "$(basename "$deb"): no Maintainer"
  [ -n "$(field "$deb" Description)" ] || fail "$(basename "$deb"): no Description"
  # Every dependency must be a real Debian package: this machine built and runs the programs, so it
  # has one of each alternative installed.
  IFS=',' read -ra deps <<<"$(field "$deb" Depends)"
  [ "${#deps[@]}" -gt 0 ] || fail "$(basename "$deb"): no Depends"
  for dep in "${deps[@]}"; do
    found=""
    IFS='|' read -ra alternatives <<<"$dep"
    for alt in "${alternatives[@]}"; do
      name="$(echo "$alt" | sed -E 's/\(.*\)//; s/:any//; s/[[:space:]]//g')"
      dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed' && found=yes
    done
    [ -n "$found" ] || fail "$(basename "$deb"): dependency '$dep' is no installed package"
  done
done
desktop_depends="$(field "$desktop" Depends)"
# From shlibdeps (the binaries) and from the runtime list (QML modules and fonts they load).
for name in libqt6core6 libqt6quick6 libssl3 libargon2-1 libsecret-1-0 qml6-module-qtquick-controls \
  qml6-module-qtquick-layouts qt6-qpa-plugins fonts-dejavu-core; do
  grep -qE "(^|, )$name( |,|$)" <<<"$desktop_depends" || fail "korva does not depend on $name: $desktop_depends"
done
server_depends="$(field "$server" Depends)"
for name in libssl3 libsqlite3-0 libpq5 adduser; do
  grep -qE "(^|, )$name( |,|$)" <<<"$server_depends" || fail "korva-sync-server does not depend on $name"
done
grep -qi 'qt6\|qml' <<<"$server_depends" && fail "korva-sync-server depends on Qt: $server_depends"

# --- contents -----------------------------------------------------------------------------------
dpkg-deb -c "$desktop" | awk '{print $6}' | sed 's#^\./#/#' >"$tmp/desktop.list"
dpkg-deb -c "$server" | awk '{print $6}' | sed 's#^\./#/#' >"$tmp/server.list"
has() { grep -qxF "$2" "$tmp/$1.list" || fail "$1 package lacks $2"; }
lacks() { grep -qE "$2" "$tmp/$1.list" && fail "$1 package holds $(grep -E "$2" "$tmp/$1.list" | head -1)"; }
applib="$(grep -E '^/usr/lib/.*korva/libkorva-app\.so\.1$' "$tmp/desktop.list")"
[ -n "$applib" ] || fail "korva package lacks its application library"
# The mail reader's web view is a plugin beside it, loaded when the first HTML body is shown.
has desktop "${applib%/*}/qml/Korva/MailWeb/qmldir"
has desktop "${applib%/*}/qml/Korva/MailWeb/libkorva-mailweb.so"
for f in /usr/bin/korva /usr/bin/korva-cli \
  /usr/share/applications/tr.dorvi.korva.desktop /usr/share/icons/hicolor/scalable/apps/tr.dorvi.korva.svg \
  /usr/share/man/man1/korva.1.gz /usr/share/man/man1/korva-cli.1.gz; do
  has desktop "$f"
done
for size in 16 22 24 32 48 64 128 256 512; do
  has desktop "/usr/share/icons/hicolor/${size}x${size}/apps/tr.dorvi.korva.png"
done
lacks desktop 'korva-sync-server|korva-release|/usr/include|\.a$|libkorva-app\.so$|/usr/local|^/etc'
for f in /usr/bin/korva-sync-server /usr/lib/systemd/system/korva-sync-server.service \
  /usr/lib/systemd/system/korva-sync-server@.service /etc/korva-sync-server/korva-sync-server.conf \
  /usr/share/man/man1/korva-sync-server.1.gz /usr/share/doc/korva-sync-server/korva-sync-server.conf.sample; do
  has server "$f"
done
lacks server '/usr/bin/korva$|korva-cli|korva-release|/usr/local'
# Debian's place for the licence and the changes: a machine-readable copyright file and the
# changelog, whose newest entry is this very version.
for pair in "desktop:korva:$desktop" "server:korva-sync-server:$server"; do
  IFS=: read -r list name deb <<<"$pair"
  has "$list" "/usr/share/doc/$name/copyright"
  has "$list" "/usr/share/doc/$name/changelog.Debian.gz"
  docs="$tmp/doc-$name"
  mkdir -p "$docs"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$docs" "./usr/share/doc/$name" 2>/dev/null
  head -1 "$docs/usr/share/doc/$name/copyright" 2>/dev/null |
    grep -qxF 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$name: the copyright file is not in the machine-readable format"
  top="$(zcat "$docs/usr/share/doc/$name/changelog.Debian.gz" 2>/dev/null | head -1)"
  [ "$top" = "$name ($version) stable; urgency=medium" ] || fail "$name: the changelog starts with '$top'"
done
conf_mode="$(dpkg-deb -c "$server" | awk '$6 == "./etc/korva-sync-server/korva-sync-server.conf" {print $1}')"
[ "$conf_mode" = "-rw-r-----" ] || fail "the server config is $conf_mode in the package, not -rw-r-----"
mkdir -p "$tmp/control"
dpkg-deb -e "$server" "$tmp/control"
grep -qxF /etc/korva-sync-server/korva-sync-server.conf "$tmp/control/conffiles" || fail "the server config is no conffile"
for script in postinst prerm postrm; do
  [ -x "$tmp/control/$script" ] || fail "server $script missing or not executable"
  check "server $script is not valid sh" sh -n "$tmp/control/$script"
done

# Icons are real PNGs of their stated size.
mkdir -p "$tmp/extract"
dpkg-deb -x "$desktop" "$tmp/extract"
for size in 16 48 256; do
  png="$tmp/extract/usr/share/icons/hicolor/${size}x${size}/apps/tr.dorvi.korva.png"
  read -r w h < <("$py" -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print(*struct.unpack(">II", d[16:24]) if d[:8]==b"\x89PNG\r\n\x1a\n" else (0,0))' "$png")
  [ "$w $h" = "$size $size" ] || fail "icon ${size}x${size} is ${w}x${h}"
done

# --- install into a throw-away root -------------------------------------------------------------
# dpkg with its own database in the root; the libraries come from this machine, which the
# dependency check above has shown to be the packages the Depends line names.
root="$tmp/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
dpkg_root=(dpkg --root="$root" --log=/dev/null --force-depends --force-not-root --force-bad-path)
if ! "${dpkg_root[@]}" -i "$desktop" >"$tmp/dpkg.log" 2>&1; then
  cat "$tmp/dpkg.log" >&2
  fail "dpkg --root could not install korva"
fi
[ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' korva 2>/dev/null)" = "install ok installed" ] ||
  fail "korva is not installed in the throw-away root"

cli="$root/usr/bin/korva-cli"
out="$("$cli" --version 2>&1)" || fail "installed korva-cli --version failed: $out"
[ "$out" = "$(echo "$version" | sed -E 's/^([^-]+)-(.*)$/\1 (\2)/')" ] || fail "installed korva-cli --version says '$out'"
data="$tmp/data"
mkdir -p "$data"
out="$(env KORVA_SECRET_BACKEND=file LOCALAPPDATA="$data" "$cli" doctor 2>&1)" || fail "installed korva-cli doctor failed: $out"
grep -qF "Veri klasörü: $data/Korva" <<<"$out" || fail "korva-cli doctor did not report the data folder: $out"
json="$(env KORVA_SECRET_BACKEND=file LOCALAPPDATA="$data" "$cli" --json doctor 2>&1)" ||
  fail "installed korva-cli --json doctor failed: $json"
"$py" -c 'import json,sys; r=json.loads(sys.argv[1]); sys.exit(0 if r["dataDirectory"] and "stores" in r else 1)' "$json" ||
  fail "korva-cli --json doctor printed no report: $json"

# The installed programs must not lean on the build tree.
for bin in usr/bin/korva usr/bin/korva-cli "${applib#/}"; do
  runpath="$(readelf -d "$root/$bin" | grep -E 'RUNPATH|RPATH' || true)"
  grep -qF "$source" <<<"$runpath" && fail "$bin has a RUNPATH into the source tree: $runpath"
  grep -qF "$build_dir" <<<"$runpath" && fail "$bin has a RUNPATH into the build tree: $runpath"
done
ldd "$root/usr/bin/korva" >"$tmp/ldd" 2>&1
grep -q 'not found' "$tmp/ldd" && fail "korva misses libraries: $(grep 'not found' "$tmp/ldd")"
resolved="$(awk '/libkorva-app/ {print $3}' "$tmp/ldd")"
[ -n "$resolved" ] && [ "$(realpath "$resolved")" = "$(realpath "$root$applib")" ] ||
  fail "korva does not load its own application library: $(grep libkorva-app "$tmp/ldd")"

# The menu entry starts the installed program: Exec names it, Icon names the installed icon.
entry="$root/usr/share/applications/tr.dorvi.korva.desktop"
exec_line="$(sed -n 's/^Exec=//p' "$entry")"
icon="$(sed -n 's/^Icon=//p' "$entry")"
program="$root/usr/bin/${exec_line%% *}"
[ -x "$program" ] || fail "the menu entry runs '$exec_line', which the package does not install"
[ -f "$root/usr/share/icons/hicolor/48x48/apps/$icon.png" ] || fail "the menu entry's icon '$icon' is not installed"
if command -v desktop-file-validate >/dev/null; then
  check "the menu entry does not validate" desktop-file-validate "$entry"
fi
# The window check of the build tree's program, run on the installed one as the menu starts it.
if [ -x "$program" ] && ! "$py" "$source/tests/host/window/window_under_xvfb.py" "$program" >"$tmp/window.log" 2>&1; then
  fail "the installed korva did not open its window: $(cat "$tmp/window.log")"
fi

# --- man pages: every option of --help is on the page -----------------------------------------
mkdir -p "$tmp/server-root"
dpkg-deb -x "$server" "$tmp/server-root"
server_bin="$tmp/server-root/usr/bin/korva-sync-server"
man_options() { zcat "$1" | sed 's/\\-/-/g; s/\\f[BIRP]//g' | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u; }
help_options() { "$@" --help 2>&1 | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u; }
# korva answers --help and --version without a display: the man page is made from them.
out="$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$root/usr/bin/korva" --version 2>&1)" ||
  fail "installed korva --version failed: $out"
[ "$out" = "$(echo "$version" | sed -E 's/^([^-]+)-(.*)$/\1 (\2)/')" ] || fail "installed korva --version says '$out'"
for pair in "korva:$root/usr/bin/korva:$root/usr/share/man/man1/korva.1.gz" \
  "korva-cli:$cli:$root/usr/share/man/man1/korva-cli.1.gz" \
  "korva-sync-server:$server_bin:$tmp/server-root/usr/share/man/man1/korva-sync-server.1.gz"; do
  IFS=: read -r name bin page <<<"$pair"
  [ -f "$page" ] || { fail "no man page for $name"; continue; }
  zcat "$page" | grep -q "^\.TH \"\?$(echo "$name" | tr a-z A-Z)" || fail "$name.1 has no .TH line"
  missing="$(comm -23 <(help_options "$bin") <(man_options "$page"))"
  [ -z "$missing" ] || fail "$name.1 lacks options of --help: $missing"
  [ -n "$(help_options "$bin")" ] || fail "$name --help shows no options"
done

# --- the service ----------------------------------------------------------------------------------
units=("$tmp/server-root/usr/lib/systemd/system/korva-sync-server.service"
  "$tmp/server-root/usr/lib/systemd/system/korva-sync-server@.service")
if command -v systemd-analyze >/dev/null; then
  # A copy whose ExecStart is the extracted program (verify wants it to exist); every other line
  # as packaged. verify only warns about keys it cannot use, so any output is a failure.
  mkdir -p "$tmp/units"
  for unit in "${units[@]}"; do
    sed "s#^ExecStart=/usr/bin/korva-sync-server #ExecStart=$server_bin #" "$unit" >"$tmp/units/$(basename "$unit")"
  done
  for name in korva-sync-server.service korva-sync-server@main.service; do
    out="$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "$tmp/units/$name" 2>&1)" ||
      fail "systemd-analyze verify $name failed: $out"
    [ -z "$out" ] && continue
    fail "systemd-analyze verify $name: $out"
  done
else
  fail "systemd-analyze is not installed"
fi
for want in 'User=korva-sync-server' 'StateDirectory=korva-sync-server' 'ProtectSystem=strict' 'NoNewPrivileges=yes' \
  'PrivateTmp=yes' 'ProtectHome=yes' 'CapabilityBoundingSet=CAP_NET_BIND_SERVICE' \
  'ExecStart=/usr/bin/korva-sync-server --config /etc/korva-sync-server/korva-sync-server.conf'; do
  grep -qxF "$want" "${units[0]}" || fail "the unit lacks $want"
done
# The instance template is the same unit but for its config file.
diff <(grep -v -e '^Description=' -e '^ExecStart=' -e '^#' "${units[0]}") \
  <(grep -v -e '^Description=' -e '^ExecStart=' -e '^#' "${units[1]}") >"$tmp/units.diff" ||
  fail "the two units' settings differ: $(cat "$tmp/units.diff")"

# The packaged config is what the packaged server reads: it starts from it and answers health.
config="$tmp/server-root/etc/korva-sync-server/korva-sync-server.conf"
mkfifo "$tmp/server.out"
"$server_bin" --config "$config" --database "$tmp/sync.db" --port 0 --quiet >"$tmp/server.out" 2>"$tmp/server.err" &
server_pid=$!
exec 3<"$tmp/server.out"
line=""
read -t 30 -r line <&3
address="$(grep -oE 'http://127\.0\.0\.1:[0-9]+' <<<"$line")"
if [ -z "$address" ]; then
  fail "the server did not start from the packaged config: $(cat "$tmp/server.err")"
else
  health="$("$py" -c 'import sys,urllib.request as u; print(u.build_opener(u.ProxyHandler({})).open(sys.argv[1]).read().decode())' \
    "$address/api/sync/v1/health" 2>&1)"
  grep -q '"status":"ok"' <<<"$health" || fail "health answered: $health"
fi
kill "$server_pid" 2>/dev/null
wait "$server_pid" 2>/dev/null
server_pid=""
exec 3<&-

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "packages OK"
