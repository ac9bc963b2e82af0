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
    # station --http: the embedded HTTP server of the station's page
    libcpp-httplib-dev
)

if [ "$with_tests" -eq 1 ]; then
    packages+=(
        libgtest-dev libgmock-dev libbenchmark-dev
        # tests/web drives the station's page in headless Chromium through
        # WebDriver
        chromium chromium-driver python3-selenium
        # tests/json checks quillon-cli's --json lines against docs/json.md's
        # schema with Debian's python3-jsonschema
        python3-jsonschema
        # tests/records starts a PostgreSQL server of its own
        postgresql
        # srec_cat cross-checks the CRCs, the window test expects DejaVu Sans,
        # the format check runs clang-format, tests/cli times a retry with bc
        srecord fonts-dejavu-core clang-format time bc
        # tests/i18n checks the catalogues with gettext's msgfmt
        gettext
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
        # scripts/build-sqlite-mingw.sh: Debian's SQLite source makes its
        # amalgamation with tclsh; the Windows stage reads its records back
        # with the sqlite3 shell
        tcl sqlite3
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
# sudo clears the environment, so the frontend setting goes through env.
as_root=(env DEBIAN_FRONTEND=noninteractive)
need_root() {
    if [ "$(id -u)" -ne 0 ] && [ "${as_root[0]}" != sudo ]; then
        if ! command -v sudo >/dev/null; then
            echo "install-deps: $1 needs root: run as root, or install sudo" >&2
            exit 1
        fi
        as_root=(sudo "${as_root[@]}")
    fi
}
# Another apt run (an unattended upgrade, a parallel session) holds the lock
# for a while at most; waiting beats failing.
apt_update() {
    "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=600 update -q </dev/null
}

if [ ${#missing[@]} -gt 0 ]; then
    echo "install-deps: installing ${missing[*]}"
    need_root "installing packages"
    apt_update
    "${as_root[@]}" apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 \
        "${missing[@]}" </dev/null
fi

# The Windows build's SQLite is built from Debian's own source package, which
# apt-get source fetches only through a deb-src entry for the main archive.
# Images often carry deb lines alone: this adds the source twin of the main
# archive's entry, in the same format and with the same key, in a file of its
# own.
[ "$with_tests" -eq 1 ] || exit 0
# One apt-get indextargets takes seconds: the usual run, with the entry in
# place and fetched, makes just one. Lines: type uri release entry origin label.
# The $(...) are apt's own fields, not the shell's.
# shellcheck disable=SC2016
indexed=$(apt-get indextargets \
    --format '$(TARGET_OF) $(REPO_URI) $(RELEASE) $(SOURCESENTRY) $(ORIGIN) $(LABEL)' | sort -u)
# The main archive: Debian's own, under a release name without a suffix
# (bookworm, not bookworm-updates or bookworm-security).
read -r _ uri release entry _ < <(awk '$1 == "deb" && $5 == "Debian" && $6 == "Debian" &&
    $3 !~ /-/' <<<"$indexed" | head -n 1) || true
if [ -z "${uri:-}" ]; then
    echo "install-deps: no deb entry for Debian's main archive found; no deb-src added" >&2
    exit 0
fi
has_src() {  # indextargets lines
    awk -v u="$uri" -v r="$release" '$1 == "deb-src" && $2 == u && $3 == r' <<<"$1" | grep -q .
}
has_src "$indexed" && exit 0
src_file=/etc/apt/sources.list.d/quillon-deb-src
# shellcheck disable=SC2016
if ! has_src "$(apt-get indextargets --no-release-info \
    --format '$(TARGET_OF) $(REPO_URI) $(RELEASE)' | sort -u)"; then
    file=${entry%:*}
    index=${entry##*:}
    case $file in
    *.sources)
        # The entry's paragraph (SOURCESENTRY counts paragraphs here), its
        # type made deb-src; comments and the key go along unchanged.
        text=$(awk -v n="$index" 'BEGIN { RS = "" } NR == n' "$file" |
            sed -E 's/^Types:.*/Types: deb-src/')
        src_file+=.sources
        ;;
    *)
        # A one-line entry: SOURCESENTRY is its line number.
        text=$(sed -n "${index}p" "$file" | sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /')
        src_file+=.list
        ;;
    esac
    echo "install-deps: adding $src_file (deb-src for $uri $release)"
    need_root "adding a deb-src entry"
    printf '%s\n' "$text" | "${as_root[@]}" tee "$src_file" >/dev/null
fi
# Also mends an entry added by an earlier run whose update did not finish.
need_root "apt-get update"
apt_update
