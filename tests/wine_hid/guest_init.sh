#!/bin/busybox sh
# /init of the guest that scripts/wine-hid-stage.sh boots: the host's / over
# 9p, read-only, under a tmpfs overlay, so that Wine and the builds are there
# unchanged and whatever Wine writes stays in the guest. Then a chroot into it
# runs the script that gscript= names on the kernel command line, with the
# read-write share "out" mounted at gout=. Prints GUEST_EXIT_STATUS=N for the
# host; then powers off.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in $(cat /etc/modules.order); do
    insmod "/lib/modules/$m" || echo "GUEST: insmod $m failed"
done
mkdir -p /mnt/lower /mnt/rw
mount -t 9p -o trans=virtio,version=9p2000.L,cache=loose,msize=512000,ro hostroot /mnt/lower ||
    echo "GUEST: the host's / did not mount"
mount -t tmpfs -o size=2g tmpfs /mnt/rw
mkdir -p /mnt/rw/upper /mnt/rw/work
mount -t overlay overlay -o lowerdir=/mnt/lower,upperdir=/mnt/rw/upper,workdir=/mnt/rw/work /newroot ||
    echo "GUEST: the overlay did not mount"
N=/newroot
mount -t proc proc $N/proc
mount -t sysfs sysfs $N/sys
mount -t devtmpfs devtmpfs $N/dev
mkdir -p $N/dev/pts $N/dev/shm
mount -t devpts devpts $N/dev/pts
mount -t tmpfs tmpfs $N/dev/shm
mount -t tmpfs tmpfs $N/run
# The guest's own /tmp hides the host's, but for the folders under it that
# gkeep= names (comma-separated): bound aside first, then moved back on top.
keep=$(sed -n 's/.*gkeep=\([^ ]*\).*/\1/p' /proc/cmdline | tr ',' ' ')
i=0
for dir in $keep; do
    mkdir -p /mnt/keep$i
    mount -o bind "$N$dir" /mnt/keep$i || echo "GUEST: $dir could not be kept"
    i=$((i + 1))
done
mount -t tmpfs tmpfs $N/tmp
i=0
for dir in $keep; do
    mkdir -p "$N$dir"
    mount -o move /mnt/keep$i "$N$dir" || echo "GUEST: $dir could not be put back"
    i=$((i + 1))
done
script=$(sed -n 's/.*gscript=\([^ ]*\).*/\1/p' /proc/cmdline)
out=$(sed -n 's/.*gout=\([^ ]*\).*/\1/p' /proc/cmdline)
mkdir -p "$N$out"
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 out "$N$out" ||
    echo "GUEST: the results share did not mount"
echo "GUEST: chroot at $(cut -d' ' -f1 /proc/uptime)s of uptime"
chroot $N /bin/bash "$script"
echo "GUEST_EXIT_STATUS=$?"
sync
poweroff -f
