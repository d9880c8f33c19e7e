#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Korva needs.
# Idempotent: asks apt only for what is missing, and refreshes the package lists only then.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache git
  # UI toolkit
  qt6-base-dev qt6-declarative-dev qt6-svg-dev qml6-module-qtqml qml6-module-qtquick
  qml6-module-qtquick-controls qml6-module-qtquick-layouts qml6-module-qtquick-templates
  qml6-module-qtquick-window qml6-module-qtquick-dialogs qml6-module-qtqml-workerscript
  qml6-module-qttest qml6-module-qtquick-shapes qml6-module-qt-labs-platform libgl-dev
  qcoro-qt6-dev fonts-dejavu-core
  fonts-material-design-icons-iconfont fonts-noto-color-emoji fonts-droid-fallback
  # crypto, protocols, parsing
  libssl-dev openssl libargon2-dev libetpan-dev libsasl2-modules libgumbo-dev libqrencode-dev
  nlohmann-json3-dev libsimdjson-dev libcpp-httplib-dev libsqlite3-dev libpq-dev
  # mail HTML rendering
  qml6-module-qtwebengine qt6-webengine-dev
  # secret service on Linux desktops
  libsecret-1-dev gnome-keyring dbus-daemon dbus-x11
  # test servers and helpers
  dovecot-imapd mailutils-imap4d python3-aiosmtpd python3 python3-xlib xvfb xauth xdotool xclip imagemagick
  postgresql
  # an independent reader of the vault file in the vault tests
  python3-argon2 python3-cryptography
  # Debian packages: dependencies from the binaries, man pages from --help, unit checks
  dpkg-dev help2man systemd qt6-qpa-plugins
  # Windows build check (cross compiler, runner)
  g++-mingw-w64-x86-64 wine wine64 googletest
)

if [ "$(id -u)" -eq 0 ]; then SUDO=(); else SUDO=(sudo); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
