#!/usr/bin/env bash
# Installs every package the project builds, tests and benchmarks with.
# Safe to run again: when everything is present it does nothing at all.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev libhidapi-dev libudev-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  # quillon-cli --json writes with nlohmann-json; tests/json checks the lines
  # against docs/json.md's schema with Debian's python3-jsonschema
  nlohmann-json3-dev python3-jsonschema
  # flash --record: SQLite and PostgreSQL stores; tests/records starts a
  # PostgreSQL server of its own
  libsqlite3-dev libpq-dev postgresql
  srecord fonts-dejavu-core clang-format time bc
  # tests/kernel_hid: a Debian kernel booted under qemu with a busybox initramfs
  linux-image-amd64 qemu-system-x86 busybox-static cpio
  # scripts/wine-hid-stage.sh: udevd in its guest tells Wine of plugs and removals
  udev
  # The Windows build: mingw-w64 cross compiler, Wine to run its tests, Xvfb
  # and ImageMagick (and Wine's fonts) for its screenshot; python3 holds a pty for the COM test
  g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 fonts-wine xvfb imagemagick python3
  # libFuzzer harnesses and static analysis
  clang libclang-rt-14-dev clang-tidy cppcheck
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
# Another apt run (an unattended upgrade, a parallel session) holds the lock
# for a while at most; waiting beats failing.
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 update -q </dev/null
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 \
  "${missing[@]}" </dev/null
