#!/usr/bin/env bash
# One-time (idempotent) machine set-up and firmware build.
#   - installs the Debian packages the project needs
#   - unpacks EDK2 2022.11 from Debian's source package into .cache/ (git-ignored) and builds BaseTools once
#   - builds the four driver images for IA32 and X64 (scripts/build-firmware.sh)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
CACHE="$ROOT/.cache"
EDK2_VERSION=2022.11
mkdir -p "$CACHE"

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

PACKAGES=(build-essential g++ make cmake ninja-build ccache time python3 uuid-dev nasm dpkg-dev
          libgtest-dev googletest ovmf-ia32 ovmf qemu-system-x86 qemu-utils
          libusbredirparser-dev libslirp-dev pkg-config clang lld libclang-rt-14-dev)

# Source packages (EDK2) need a deb-src entry. It is derived only from the machine's own configured
# Debian entries for this release: each deb822 stanza (*.sources) or one-line entry whose suites are
# this release's is copied with its type changed to deb-src. With no such entry, set-up stops and says
# what to add.
ensure_deb_src() {
  local apt=/etc/apt codename derived
  if grep -rqs '^Types:.*deb-src' "$apt/sources.list.d/" ||
     grep -qs '^[[:space:]]*deb-src[[:space:]]' "$apt/sources.list" "$apt"/sources.list.d/*.list; then
    return 0
  fi
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || { echo "setup: cannot tell the Debian release (no VERSION_CODENAME in /etc/os-release)" >&2; exit 1; }
  derived=$(
    for f in "$apt"/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      # Stanzas are separated by blank lines; keep those of type deb for this release.
      awk -v rel="$codename" 'BEGIN { RS = ""; ORS = "\n\n" }
        {
          deb = 0; ours = 0; n = split($0, line, "\n")
          for (i = 1; i <= n; i++) {
            if (line[i] ~ /^Types:/ && line[i] ~ /[[:space:]]deb([[:space:]]|$)/) deb = 1
            if (line[i] ~ /^Suites:/ && line[i] ~ ("[[:space:]]" rel "(-[a-z]+)?([[:space:]]|$)")) ours = 1
          }
          if (!deb || !ours) next
          for (i = 1; i <= n; i++) if (line[i] ~ /^Types:/) line[i] = "Types: deb-src"
          out = line[1]; for (i = 2; i <= n; i++) out = out "\n" line[i]
          print out
        }' "$f"
    done)
  if [ -n "$derived" ]; then
    printf '%s\n' "$derived" | $SUDO tee "$apt/sources.list.d/debian-src.sources" >/dev/null
    return 0
  fi
  derived=$(cat "$apt/sources.list" "$apt"/sources.list.d/*.list 2>/dev/null |
    awk -v rel="$codename" '$1 == "deb" {
        s = 2; if ($2 ~ /^\[/) { while (s <= NF && $s !~ /\]$/) s++; s++ }
        if ($(s + 1) ~ ("^" rel "(-[a-z]+)?$")) { $1 = "deb-src"; print }
      }')
  if [ -n "$derived" ]; then
    printf '%s\n' "$derived" | $SUDO tee "$apt/sources.list.d/debian-src.list" >/dev/null
    return 0
  fi
  cat >&2 <<MSG
setup: no Debian package source for '$codename' is configured, so none can be derived for source packages.
Add a deb-src entry for the Debian archive this machine uses, e.g. a copy of its 'Types: deb' stanza with
'Types: deb-src' in /etc/apt/sources.list.d/debian-src.sources (suites $codename, component main), then run
scripts/setup.sh again.
MSG
  exit 1
}

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

need_src=0
[ -f "$CACHE/edk2/.unpacked" ] || need_src=1

if [ ${#missing[@]} -gt 0 ] || [ $need_src -eq 1 ]; then
  ensure_deb_src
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
