#!/bin/sh
# Makes the Debian 12 mipsel image with sysvinit that the emulated-box tests
# and scripts/vm-boot.sh --debian boot: debootstrap's first stage here, its
# second stage on the emulated box itself (the image's first boot,
# sim/vm/debian-first-boot), then a tar of the configured root. That takes
# minutes, so the tar is kept per machine, outside the clone, in
# $QUILLON_CACHE (default /var/cache/quillon), named by a key of what went
# into it: this script, the first boot, the kernel it ran on and the
# archive's release file. Names it in the kit's vm.env as QUILLON_VM_DEBIAN.
# Needs root, the kit (scripts/vm-prepare.sh) and the host build's vmboot.
set -eu
cd "$(dirname "$0")/.."
SRC=$(pwd)
BUILD=${BUILD:-build}
ENV_FILE=${QUILLON_VM_ENV:-$SRC/out/vm/vm.env}
CACHE=${QUILLON_CACHE:-/var/cache/quillon}
SUITE=bookworm
INCLUDE=sysvinit-core,initscripts,sysv-rc,procps
[ -f "$ENV_FILE" ] || { echo "vm-debian: $ENV_FILE is missing: run scripts/vm-prepare.sh first" >&2; exit 1; }
release=$(sed -n 's/^QUILLON_VM_RELEASE=//p' "$ENV_FILE")

# The archive apt uses here (its Debian entry, not the security one).
mirror=$(sed -n 's/^URIs: *//p; s/^deb  *\(\[[^]]*\] *\)\{0,1\}\([^ ]*\) .*/\2/p' \
    /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null |
    tr ' ' '\n' | grep -E '^https?://.*/debian/?$' | head -n 1)
mirror=${mirror:-http://deb.debian.org/debian}

# The archive's state enters the key through its release file's date.
command -v debootstrap > /dev/null || {
    echo "vm-debian: debootstrap is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
}
archive_date=$(wget -q -O - "$mirror/dists/$SUITE/Release" 2>/dev/null | sed -n 's/^Date: //p' | head -n 1 ||
    true)
key=$( (cat scripts/vm-debian.sh sim/vm/debian-first-boot
    echo "$SUITE $INCLUDE $release $archive_date") | sha256sum | cut -c1-16)
tar="$CACHE/debian-$SUITE-mipsel-$key.tar"

if [ ! -f "$tar" ]; then
    echo "vm-debian: making the Debian image (about 6 minutes; kept as $tar)"
    [ -x "$BUILD/tests/vm/vmboot" ] || {
        echo "vm-debian: $BUILD/tests/vm/vmboot is missing: build the host build first" >&2
        exit 1
    }
    mkdir -p "$CACHE"
    work=$(mktemp -d /var/tmp/vm-debian.XXXXXX)
    trap 'umount "$work/mnt" 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM
    root="$work/store/Qvault/debian"
    mkdir -p "$root"
    debootstrap --foreign --arch=mipsel --variant=minbase --include="$INCLUDE" \
        "$SUITE" "$root" "$mirror" > "$work/debootstrap.log" 2>&1 || {
        tail -n 30 "$work/debootstrap.log" >&2
        echo "vm-debian: debootstrap's first stage failed" >&2
        exit 1
    }
    # The first stage leaves proc a link to the host's /proc, which the
    # box's hand-off refuses (it leads out of the image): a folder, as in
    # every image; and the mount points the hand-off binds.
    rm -f "$root/proc"
    mkdir -p "$root/proc" "$root/sys" "$root/dev" "$root/media"
    install -m 755 sim/vm/debian-first-boot "$root/usr/sbin/init.sysvinit"
    printf debian > "$work/store/Qvault/.quillon"
    mkfs.ext4 -q -F -U 3d1b6a52-8c4e-4f0a-9b7d-2e5f8a1c6d40 -d "$work/store" "$work/store.img" 1200M > /dev/null
    "$BUILD/tests/vm/vmboot" --store "$work/store.img" --out "$work/run" --seconds 1200 \
        > "$work/vmboot.log" 2>&1 || true
    grep -q "VMDEBIAN second stage done" "$work/run/serial.log" || {
        tail -n 60 "$work/run/serial.log" >&2
        echo "vm-debian: the image's first boot did not finish its second stage" >&2
        exit 1
    }
    # Mounted read-write: the power went off without an unmount, and the
    # mount replays the journal as the box's next boot would.
    mkdir -p "$work/mnt"
    mount -o loop "$work/run/store.img" "$work/mnt"
    tar -C "$work/mnt/Qvault/debian" --numeric-owner -cpf "$tar.part" .
    umount "$work/mnt"
    mv "$tar.part" "$tar"
    echo "vm-debian: the Debian image is $tar"
fi

# The kit names it.
sed -i '/^QUILLON_VM_DEBIAN=/d' "$ENV_FILE"
echo "QUILLON_VM_DEBIAN=$tar" >> "$ENV_FILE"
