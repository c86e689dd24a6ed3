#!/usr/bin/env bash
# Installs the Debian packages that building and testing Quorvan need, and only those that are missing.
# Idempotent; quiet when everything is already there. Uses sudo when not run as root.
#   scripts/install-deps.sh            build and test packages
#   scripts/install-deps.sh --fixtures also the tools that regenerate fixture images and run the peers
set -euo pipefail

packages=(
  cmake ninja-build pkg-config g++ make
  clang libclang-rt-14-dev          # fuzz targets (libFuzzer)
  zlib1g-dev                        # CRC-32
  libboost-regex-dev
  libtomlplusplus-dev
  libcli11-dev
  nlohmann-json3-dev
  libfmt-dev
  libudev-dev
  libsgutils2-dev
  libgtest-dev libgmock-dev
  libbenchmark-dev
  xz-utils
  python3                           # the demo checks recovered files against the manifest
  ccache                            # faster rebuilds; harmless on a clean machine
  gddrescue                         # ddrescuelog reads back the maps that image files get
  help2man                          # the manual page of quorvan-cli, made from its --help-all
)
if [[ "${1:-}" == "--fixtures" ]]; then
  packages+=(dosfstools mtools ntfs-3g e2fsprogs sleuthkit
            xxd                         # byte patches of the damaged images
            fdisk mount)                # sfdisk and losetup for the partitioned disk images
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
