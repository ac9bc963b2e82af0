#!/usr/bin/env bash
# quillon-cli against tessel-sim --uhid through a real kernel's HID stack:
# boots the installed Debian kernel under qemu with an initramfs of busybox,
# the hid, hid-generic and uhid modules, the two programs under test and
# their shared libraries, and reads the checks' outcome (guest_init.sh) from
# the serial console.
# Usage: guest_test.sh QUILLON_CLI TESSEL_SIM BLINK_HEX WORK_DIR
# Exit: 0 passed, 1 failed, 77 skipped (no kernel image or no qemu here).
# QUILLON_GUEST_ACCEL=kvm|tcg overrides the choice of accelerator.
set -euo pipefail
cli=$1
sim=$2
blink=$3
work=$4
here=$(cd "$(dirname "$0")" && pwd)
began=$(date +%s.%N)
since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
skip() { echo "SKIP: $*"; exit 77; }
die() { echo "FAIL: $*"; exit 1; }

# shellcheck source=guest_kernel.sh
. "$here/guest_kernel.sh"
guest_kernel || skip "no readable Debian kernel image and modules (apt-get install linux-image-amd64)"
command -v qemu-system-x86_64 >/dev/null || skip "no qemu-system-x86_64 (apt-get install qemu-system-x86)"
for tool in busybox cpio gzip srec_cat ldd; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh --test installs it)"
done

guest_accel
echo "kernel $kver, accelerator $accel"

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)  # the archive is written from inside the root
root=$work/root
mkdir -p "$root"/{bin,proc,sys,dev,tmp,run,etc,data,lib/modules}

: >"$root/etc/modules.order"
for module in hid hid-generic uhid; do
    guest_add_module "$root" "$module" || die "module $module not found for kernel $kver"
done

# The programs without their debug sections, which only slow the boot.
for program in "$cli" "$sim"; do
    strip --strip-debug -o "$root/bin/$(basename "$program")" "$program" 2>/dev/null ||
        cp "$program" "$root/bin/"
done
cp "$(command -v busybox)" "$root/bin/busybox"
# coreutils' tail follows a file through inotify, busybox's once a second:
# the guest's waits for a line take it.
cp "$(command -v tail)" "$root/bin/gnu-tail"
for binary in "$root/bin/quillon-cli" "$root/bin/tessel-sim" "$root/bin/busybox" "$root/bin/gnu-tail"; do
    for lib in $(ldd "$binary" 2>/dev/null | grep -o '/[^ ]*' || true); do
        [ -e "$root$lib" ] && continue
        mkdir -p "$root$(dirname "$lib")"
        cp -L "$lib" "$root$lib"
    done
done

# The files to flash, and the flash each must leave: 5 MiB from 0x9D000000
# (0x1D000000 as the files write it), 0xFF where nothing is written.
expected_image() {  # hex, bin
    srec_cat "$1" -intel -fill 0xFF 0x1D000000 0x1D500000 -crop 0x1D000000 0x1D500000 \
        -offset -0x1D000000 -o "$2" -binary
}
cp "$blink" "$root/data/blink.hex"
"$here/make_hex.sh" 0x20000 >"$root/data/big.hex"
expected_image "$root/data/blink.hex" "$root/data/blink.bin"
expected_image "$root/data/big.hex" "$root/data/big.bin"

cp "$here/guest_init.sh" "$root/init"
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1 >"$work/initramfs.cpio.gz")
echo "initramfs $(du -k "$work/initramfs.cpio.gz" | cut -f1) KiB, built in $(since "$began")s"

booted=$(date +%s.%N)
set +e
timeout 420 qemu-system-x86_64 "${accel_args[@]}" -m 512 -smp 1 -nodefaults -no-user-config \
    -display none -serial stdio -no-reboot \
    -kernel "/boot/vmlinuz-$kver" -initrd "$work/initramfs.cpio.gz" \
    -append "console=ttyS0 rdinit=/init panic=-1 loglevel=4" </dev/null 2>&1 |
    tr -d '\r' >"$work/console.log"
qemu_rc=${PIPESTATUS[0]}
set -e
qemu_s=$(since "$booted")

cat "$work/console.log"
status=$(grep -a -o 'GUEST_EXIT_STATUS=[0-9]*' "$work/console.log" | tail -n 1 | cut -d= -f2 || true)
echo "host: qemu ($accel) ran ${qemu_s}s, the whole test $(since "$began")s"
grep -a '^GUEST: \(wall time\|flash rate\)' "$work/console.log" || true
if [ -z "$status" ]; then
    die "no result on the guest's console (qemu exit $qemu_rc; 124 is the time-out)"
fi
exit "$status"
