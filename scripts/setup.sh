#!/usr/bin/env bash
# One-time (idempotent) machine set-up and firmware build.
#   - installs the Debian packages the project needs
#   - unpacks EDK2 2022.11 from Debian's source package into .cache/ (git-ignored) and builds BaseTools once
#   - builds the four IA32 driver images (scripts/build-firmware.sh)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
CACHE="$ROOT/.cache"
EDK2_VERSION=2022.11
mkdir -p "$CACHE"

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

PACKAGES=(build-essential g++ make cmake ninja-build python3 uuid-dev nasm dpkg-dev
          libgtest-dev googletest ovmf-ia32 qemu-system-x86 qemu-utils
          libusbredirparser-dev libslirp-dev pkg-config)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

need_src=0
[ -f "$CACHE/edk2/.unpacked" ] || need_src=1

if [ ${#missing[@]} -gt 0 ] || [ $need_src -eq 1 ]; then
  # deb-src entry for Debian's source packages (a copy of the Debian stanza).
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
        | $SUDO tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
    else
      echo "deb-src http://deb.debian.org/debian bookworm main" | $SUDO tee /etc/apt/sources.list.d/debian-src.list >/dev/null
    fi
  fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
fi

if [ $need_src -eq 1 ]; then
  rm -rf "$CACHE/edk2" "$CACHE/src"
  mkdir -p "$CACHE/src"
  (cd "$CACHE/src" && apt-get source -qq "edk2=$(apt-cache showsrc edk2 | awk '/^Version: '"$EDK2_VERSION"'/{print $2; exit}')" >/dev/null)
  dir=$(find "$CACHE/src" -maxdepth 1 -type d -name "edk2-$EDK2_VERSION*" | head -n 1)
  [ -n "$dir" ] || { echo "setup: edk2 $EDK2_VERSION source not found" >&2; exit 1; }
  mv "$dir" "$CACHE/edk2"
  rm -rf "$CACHE/src"
  touch "$CACHE/edk2/.unpacked"
fi

if [ ! -x "$CACHE/edk2/BaseTools/Source/C/bin/GenFw" ]; then
  make -C "$CACHE/edk2/BaseTools" -j"$(nproc)" >"$CACHE/basetools-build.log" 2>&1 \
    || { tail -n 40 "$CACHE/basetools-build.log"; exit 1; }
fi

"$ROOT/scripts/build-firmware.sh"
