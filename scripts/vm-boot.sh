#!/bin/sh
# Boots a store device's image file on the emulated box (a real MIPS kernel
# under emulation) with the box build's bootinit and menu in our flash, and
# presses the keys on its remote control. The screenshots (menu-NN.png),
# serial.log and qemu.cmd go into the folder it prints; the store file is
# copied first and never changed. Needs root.
#
# With --debian it makes the store itself: a real Debian 12 image with its
# own sysvinit (made once per machine by scripts/vm-debian.sh, minutes),
# pre-selected, beside a busybox-init image; the run stops at the chosen
# image's login prompt (--until TEXT: at another line of the serial log).
#
#   scripts/vm-boot.sh --store STORE.img [--keys down,ok] [--out DIR] [--seconds N]
#   scripts/vm-boot.sh --debian [--keys down,ok] [--until TEXT] [--out DIR] [--seconds N]
set -eu
path_options="--store --out"
. "$(dirname "$0")/callerpaths.sh"
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
sh scripts/vm-prepare.sh
BUILD=${BUILD:-build}
cmake --preset native -B "$BUILD" > /dev/null
cmake --build "$BUILD" -j"$(nproc)" --target vmboot > /dev/null
for a in "$@"; do
    [ "$a" != --debian ] || BUILD=$BUILD sh scripts/vm-debian.sh
done
exec "$BUILD/tests/vm/vmboot" "$@"
