#!/usr/bin/env bash
# Installs the Debian packages the project needs. Without options: what
# building and running quillon, quillon-cli and tessel-sim takes (the demo's
# set). With --test: also what every stage of scripts/test.sh takes.
# Safe to run again: when everything is present it does nothing at all.
set -euo pipefail

usage() {
    cat <<'EOF'
usage: scripts/install-deps.sh [--test]

Installs with apt-get (as root, or through sudo) the Debian packages that are
not yet installed.

  (no option)  what building and running the three programs needs
  --test       also what the test stages of scripts/test.sh need
  -h, --help   print this help and exit
EOF
}

with_tests=0
for arg in "$@"; do
    case $arg in
    --test) with_tests=1 ;;
    -h | --help)
        usage
        exit 0
        ;;
    *)
        echo "install-deps: unknown option '$arg'" >&2
        usage >&2
        exit 2
        ;;
    esac
done

packages=(
    cmake ninja-build g++ pkg-config
    # the window; qt6-base-dev brings the platform plugins and, through
    # fontconfig, a font to draw with
    qt6-base-dev
    # USB HID links through hidraw, and udev to hear of plugs and removals
    libhidapi-dev libudev-dev
    # the command lines of all three programs
    libcli11-dev
    # quillon-cli --json and the records' details
    nlohmann-json3-dev
    # flash --record: SQLite and PostgreSQL stores
    libsqlite3-dev libpq-dev
)

if [ "$with_tests" -eq 1 ]; then
    packages+=(
        libgtest-dev libgmock-dev libbenchmark-dev
        # tests/json checks quillon-cli's --json lines against docs/json.md's
        # schema with Debian's python3-jsonschema
        python3-jsonschema
        # tests/records starts a PostgreSQL server of its own
        postgresql
        # srec_cat cross-checks the CRCs, the window test expects DejaVu Sans,
        # the format check runs clang-format, tests/cli times a retry with bc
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
        # the package stage: lintian judges the .deb, dpkg-shlibdeps works out
        # its dependencies, makensis builds the Windows installer, groff
        # renders the man pages, file tells what the packaged binaries are
        lintian dpkg-dev nsis groff-base file
    )
fi

# One dpkg-query for the whole list: a package never installed makes it
# complain on stderr and print nothing for that name.
installed=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null |
    awk '$2 == "installed" { print $1 }' || true)
missing=()
for p in "${packages[@]}"; do
    if ! grep -qxF "$p" <<<"$installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
# sudo clears the environment, so the frontend setting goes through env.
as_root=(env DEBIAN_FRONTEND=noninteractive)
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
        echo "install-deps: installing packages needs root: run as root, or install sudo" >&2
        exit 1
    fi
    as_root=(sudo "${as_root[@]}")
fi
# Another apt run (an unattended upgrade, a parallel session) holds the lock
# for a while at most; waiting beats failing.
"${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 update -q </dev/null
"${as_root[@]}" apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 \
    "${missing[@]}" </dev/null
