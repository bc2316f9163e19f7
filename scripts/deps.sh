#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages, when it is missing.
set -euo pipefail
need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for pkg in g++ cmake ninja-build nlohmann-json3-dev libboost-dev libgtest-dev libgmock-dev \
           openssh-client openssh-server python3 hostname scdoc \
           libx11-dev libxtst-dev libxext-dev libpng-dev xvfb openbox xterm x11-xkb-utils \
           libwayland-dev libwayland-bin libxkbcommon-dev pkg-config \
           sway foot cage xwayland python3-gi gir1.2-gtk-3.0 \
           libglib2.0-dev libpcre2-dev libglib2.0-bin at-spi2-core dbus dbus-x11 xdotool gir1.2-gtk-4.0 python3-pyqt5 python3-pyatspi \
           mutter gnome-shell pipewire wireplumber libpipewire-0.3-dev strace \
           kwin-wayland plasma-wayland-protocols qtwayland5 \
           g++-mingw-w64-x86-64 mingw-w64 wine wine64 googletest \
           wixl msitools zip unzip "$@"; do
  have "$pkg" || need+=("$pkg")
done
# The MCP tests run the MCP SDK's own client: node and npm (Debian's, unless they are there).
command -v npm >/dev/null 2>&1 || need+=(nodejs npm)
if ((${#need[@]})); then
  echo "installing: ${need[*]}" >&2
  if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
