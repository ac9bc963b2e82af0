#!/usr/bin/env bash
# The Windows programs on a real kernel HID device: boots the installed Debian
# kernel under qemu with the host's / shared read-only over 9p under a tmpfs
# overlay; in it, the Linux tessel-sim --uhid makes real hidraw devices and the
# Windows quillon-cli.exe, under Wine, lists, flashes and verifies them
# through winebus. Results come back over a read-write 9p share.
# Usage: wine-hid-stage.sh [LINUX_BUILD_DIR [WINDOWS_BUILD_DIR]]
#   (default build and build-win; what is missing of tessel-sim, quillon-cli
#   and quillon-cli.exe is built there first.)
# Exit: 0 passed or skipped (no qemu or no kernel image: a SKIP line), 1 failed.
# QUILLON_REALHEX_DIR names the real images' folder (default ../shared/realhex
# beside the repository); QUILLON_WINE_TRACE, WINEDEBUG channels for the
# unplugged flash, whose stderr is kept in the work folder's out/unplug.err;
# quillon.exe also runs on a virtual X screen, driven through a flash, and its
# picture goes to out/screenshot-windows-hid.png; QUILLON_WINE_HID_WINDOW=0
# leaves the window out (a minute less).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
linux=${1:-build}
win=${2:-build-win}
jobs=${QUILLON_JOBS:-2}
began=$(date +%s.%N)
since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
die() { echo "wine-hid: FAIL: $*"; exit 1; }

. tests/kernel_hid/guest_kernel.sh
if ! guest_kernel; then
    echo "wine-hid: SKIP: no readable Debian kernel image and modules (apt-get install linux-image-amd64)"
    exit 0
fi
if ! command -v qemu-system-x86_64 >/dev/null; then
    echo "wine-hid: SKIP: no qemu-system-x86_64 (apt-get install qemu-system-x86)"
    exit 0
fi
for tool in wine wineboot wineserver busybox cpio gzip srec_cat; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh --test installs it)"
done
[ -x /lib/systemd/systemd-udevd ] || die "systemd-udevd is missing (apt-get install udev)"

# The programs: the Linux simulator runs in the guest, the Linux CLI picks the
# real image here, the Windows CLI is what is tried.
if [ ! -x "$linux/bin/tessel-sim" ] || [ ! -x "$linux/bin/quillon-cli" ]; then
    [ -f "$linux/build.ninja" ] || cmake -S . -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQUILLON_WERROR=ON >/dev/null || die "the Linux build did not configure"
    cmake --build "$linux" -j "$jobs" --target tessel-sim quillon-cli
fi
if [ ! -f "$win/bin/quillon-cli.exe" ] || [ ! -f "$win/bin/quillon.exe" ]; then
    [ -f "$win/build.ninja" ] || cmake -S . -B "$win" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_WERROR=ON -DQUILLON_BUILD_BENCH=OFF \
        -DQUILLON_HOST_SIM="$root/$linux/bin/tessel-sim" >/dev/null || die "the Windows build did not configure"
    cmake --build "$win" -j "$jobs" --target quillon-cli quillon
fi
linux=$(cd "$linux" && pwd)
win=$(cd "$win" && pwd)
work=$win/wine-hid
mkdir -p "$work"

# The window's check: it adds about a minute, the open dialog being slow
# under TCG. Its driver is a program of its own, on <windows.h>
# alone.
window=
driver=
if [ "${QUILLON_WINE_HID_WINDOW:-1}" = 1 ]; then
    for tool in Xvfb import convert; do
        command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh --test installs it)"
    done
    mingw=$(command -v x86_64-w64-mingw32-g++-posix || command -v x86_64-w64-mingw32-g++) ||
        die "no mingw-w64 C++ compiler (scripts/install-deps.sh --test installs it)"
    "$mingw" -std=c++20 -O1 -Wall -Wextra -Werror -static -o "$work/window_driver.exe" \
        tests/wine_hid/window_driver.cpp || die "window_driver.exe did not build"
    window=$win/bin/quillon.exe
    driver=$work/window_driver.exe
fi

guest_accel
echo "wine-hid: kernel $kver, accelerator $accel"

# The initramfs: busybox and the modules for 9p, the overlay and uhid/hidraw.
ramroot=$work/initramfs-root
rm -rf "$ramroot"
mkdir -p "$ramroot"/{bin,proc,sys,dev,tmp,etc,lib/modules,mnt,newroot}
: >"$ramroot/etc/modules.order"
for module in virtio_pci 9pnet_virtio 9p overlay hid hid-generic uhid; do
    guest_add_module "$ramroot" "$module" || die "no module $module for kernel $kver"
done
cp "$(command -v busybox)" "$ramroot/bin/busybox"
cp tests/wine_hid/guest_init.sh "$ramroot/init"
(cd "$ramroot" && find . | cpio -o -H newc --quiet | gzip -1 >"$work/initramfs.cpio.gz")

# The files to flash and the flash each must leave: the window's 5 MiB from
# 0x9D000000, 0xFF where nothing is written; the device takes each address
# with bit 31 set, so both 0x1D000000 and 0x9D000000 land in it.
data=$work/data
rm -rf "$data"
mkdir -p "$data"
window_image() {  # hex, output
    srec_cat '(' "$1" -intel -crop 0x1D000000 0x1D500000 \
        "$1" -intel -crop 0x9D000000 0x9D500000 -offset -0x80000000 ')' \
        -fill 0xFF 0x1D000000 0x1D500000 -offset -0x1D000000 -o "$2" -binary
}
cp examples/blink.hex "$data/blink.hex"
window_image "$data/blink.hex" "$data/blink.bin"
tests/kernel_hid/make_hex.sh 0x20000 >"$data/big.hex"
# The smallest real image that check says is programmed and verified whole.
real=
realdir=${QUILLON_REALHEX_DIR:-$root/../shared/realhex}
if [ -d "$realdir" ]; then
    while read -r _ hex; do
        if "$linux/bin/quillon-cli" check "$hex" >/dev/null 2>&1; then
            cp "$hex" "$data/real.hex"
            window_image "$data/real.hex" "$data/real.bin"
            real=real
            echo "wine-hid: real image $(basename "$hex")"
            break
        fi
    done < <(find "$realdir" -maxdepth 1 -name '*.hex' -printf '%s %p\n' | sort -n)
fi
[ -n "$real" ] || echo "wine-hid: no real image in $realdir (QUILLON_REALHEX_DIR): its check is left out"

# The prefix, made once: without "Enable SDL"=0 winebus tries SDL first,
# fails to load it and never starts its udev bus, listing nothing.
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
if ! grep -q '"Enable SDL"=dword:00000000' "$WINEPREFIX/system.reg" 2>/dev/null; then
    prefix_began=$(date +%s.%N)
    rm -rf "$WINEPREFIX"
    timeout 300 wineboot -i </dev/null >/dev/null 2>&1 || die "wineboot -i failed"
    key='HKLM\System\CurrentControlSet\Services\winebus'
    timeout 60 wine reg add "$key" /v "Enable SDL" /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1
    timeout 60 wine reg add "$key" /v DisableInput /t REG_DWORD /d 1 /f </dev/null >/dev/null 2>&1
    timeout 60 wineserver -w
    grep -q '"Enable SDL"=dword:00000000' "$WINEPREFIX/system.reg" || die "the prefix lacks \"Enable SDL\"=0"
    echo "wine-hid: Wine prefix made in $(since "$prefix_began")s"
fi
# The caption buttons of the window's picture are drawn with this font.
mkdir -p "$WINEPREFIX/drive_c/windows/Fonts"
cp -f /usr/share/wine/fonts/marlett.ttf "$WINEPREFIX/drive_c/windows/Fonts/"

# The guest's settings, through a wrapper it reads from the host's tree.
out=$work/out
rm -rf "$out"
mkdir -p "$out"
{
    printf 'export SIM=%q EXE=%q WINEPREFIX=%q DATA=%q REAL=%q WINDOW=%q DRIVER=%q TRACE=%q OUT=%q\n' \
        "$linux/bin/tessel-sim" "$win/bin/quillon-cli.exe" "$WINEPREFIX" "$data" "$real" \
        "$window" "$driver" "${QUILLON_WINE_TRACE:-}" "$out"
    printf 'exec /bin/bash %q\n' "$root/tests/wine_hid/guest_checks.sh"
} >"$work/guest-wrapper.sh"

# The guest mounts a /tmp of its own over the host's; the folders it reads
# from the host under /tmp (a checkout there, say) stay in sight through it.
keep=
for dir in "$root" "$linux" "$win"; do
    case "$dir/" in /tmp/?*) keep=${keep:+$keep,}$dir ;; esac
done

booted=$(date +%s.%N)
set +e
timeout 600 qemu-system-x86_64 "${accel_args[@]}" -m 3072 -smp 2 -nodefaults -no-user-config \
    -display none -serial stdio -no-reboot \
    -kernel "/boot/vmlinuz-$kver" -initrd "$work/initramfs.cpio.gz" \
    -append "console=ttyS0 rdinit=/init panic=-1 loglevel=4 gscript=$work/guest-wrapper.sh gout=$out gkeep=$keep" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    -virtfs "local,path=$out,mount_tag=out,security_model=none,multidevs=remap" \
    </dev/null 2>&1 | tr -d '\r' >"$work/console.log"
qemu_rc=${PIPESTATUS[0]}
set -e

cat "$out/checks.log" 2>/dev/null || true
status=$(grep -a -o 'GUEST_EXIT_STATUS=[0-9]*' "$work/console.log" | tail -n 1 | cut -d= -f2 || true)
echo "wine-hid: qemu ($accel) ran $(since "$booted")s; the stage took $(since "$began")s"
if [ -z "$status" ]; then
    tail -n 30 "$work/console.log"
    die "no result from the guest (qemu exit $qemu_rc; 124 is the time-out); console in $work/console.log"
fi
[ "$status" -eq 0 ] || die "the guest's checks failed; console in $work/console.log"
[ -s "$out/screenshot-windows-hid.png" ] && echo "wine-hid: the window's picture: $out/screenshot-windows-hid.png"
echo "wine-hid: all checks passed"
