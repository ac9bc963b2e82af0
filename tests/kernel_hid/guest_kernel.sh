# shellcheck shell=bash
# Sourced by the scripts that boot a throw-away qemu guest on the installed
# Debian kernel (guest_test.sh here, tests/wine_hid): the kernel to boot, the
# accelerator, and the kernel's own modules packed into an initramfs root.

# Sets kver to the newest Debian kernel with both its image and its modules;
# fails when there is none.
guest_kernel() {
    local candidate
    kver=
    for candidate in $(ls /lib/modules 2>/dev/null | grep -- '-amd64$' | sort -rV); do
        if [ -r "/boot/vmlinuz-$candidate" ] && [ -r "/lib/modules/$candidate/modules.dep" ]; then
            kver=$candidate
            return 0
        fi
    done
    return 1
}

# Sets accel and accel_args. KVM only on real VMX/SVM: where /dev/kvm is a
# paravirtual nested KVM without those flags, a stock kernel hangs right
# after its decompressor. QUILLON_GUEST_ACCEL=kvm|tcg overrides the choice.
guest_accel() {
    accel=${QUILLON_GUEST_ACCEL:-}
    if [ -z "$accel" ]; then
        if [ -w /dev/kvm ] && grep -qwE 'vmx|svm' /proc/cpuinfo; then accel=kvm; else accel=tcg; fi
    fi
    if [ "$accel" = kvm ]; then accel_args=(-enable-kvm -cpu host); else accel_args=(-accel tcg); fi
}

# Copies module NAME of kernel $kver and its dependencies into ROOT/lib/modules,
# appending each to ROOT/etc/modules.order in load order (dependencies first,
# as modules.dep lists them last-to-load-first). Each is decompressed, since
# busybox's insmod takes plain objects only. Built-in modules are skipped.
guest_add_module() {  # root, name
    local root=$1 moddir=/lib/modules/$kver line d
    line=$(grep -E "(^|/)$2\.ko(\.(xz|zst|gz))?:" "$moddir/modules.dep" || true)
    if [ -z "$line" ]; then
        grep -qE "(^|/)$2\.ko" "$moddir/modules.builtin" 2>/dev/null && return 0
        echo "module $2 not found for kernel $kver" >&2
        return 1
    fi
    for d in $(echo "${line#*:}" | tr ' ' '\n' | grep . | tac || true) "${line%%:*}"; do
        local name
        name=$(basename "$d")
        name=${name%%.ko*}.ko
        grep -qxF "$name" "$root/etc/modules.order" 2>/dev/null && continue
        case "$d" in
            *.ko.xz) xz -dc "$moddir/$d" ;;
            *.ko.zst) zstd -qdc "$moddir/$d" ;;
            *.ko.gz) gzip -dc "$moddir/$d" ;;
            *) cat "$moddir/$d" ;;
        esac >"$root/lib/modules/$name" || return 1
        echo "$name" >>"$root/etc/modules.order"
    done
}
