#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages, when it is missing.
set -euo pipefail
need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for pkg in g++ cmake ninja-build nlohmann-json3-dev libboost-dev libgtest-dev libgmock-dev \
           openssh-client openssh-server python3 hostname scdoc \
           libx11-dev libxtst-dev libxext-dev libpng-dev xvfb openbox xterm x11-xkb-utils \
           libwayland-dev libwayland-bin libxkbcommon-dev pkg-config \
           sway foot python3-gi gir1.2-gtk-3.0 \
           mutter pipewire wireplumber libpipewire-0.3-dev libglib2.0-dev libglib2.0-bin dbus \
           libatspi2.0-dev at-spi2-core \
           "$@"; do
  have "$pkg" || need+=("$pkg")
done
if ((${#need[@]})); then
  echo "installing: ${need[*]}" >&2
  if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
