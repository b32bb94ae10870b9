#!/usr/bin/env bash
# Installs what building and testing need on Debian 12. Skips apt when every
# package is already present, so repeated runs stay fast.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libzstd-dev libzip-dev libbrotli-dev
  libglib2.0-dev libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libx11-dev
  libcpp-httplib-dev lua5.1 minisign zip xvfb xauth dbus openbox locales
  # The AppImage: its runtime links these statically; squashfs-tools packs it.
  libsquashfuse-dev libfuse3-dev fuse3 liblzma-dev liblz4-dev liblzo2-dev zlib1g-dev squashfs-tools
  # The runtime's CRC-32 of its payload, linked statically too.
  libdeflate-dev
  # The AppImage's libraries get run paths relative to themselves.
  patchelf
  # Test-only: a reader that checks our AppImages from outside, and GLib's
  # launcher of desktop entries (gio), which starts the login entry.
  libappimage-dev libglib2.0-bin
  # Test-only: the validators of the AppImage's desktop entry and AppStream
  # description.
  desktop-file-utils appstream
  # Test-only: a window manager that composites and takes a client's frame
  # extents, under which GTK paints the popover's shadow.
  metacity
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg -s "$p" >/dev/null 2>&1 || ! dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed'; then
    missing+=("$p")
  fi
done

# The machine's own Node.js (20) builds the page; Debian's is only a fallback.
if ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi

if ((${#missing[@]})); then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
