#!/bin/sh
# Boots a store device's image file on the emulated box (a real MIPS kernel
# under emulation) with the box build's bootinit and menu in our flash, and
# presses the keys on its remote control. The screenshots (menu-NN.png),
# serial.log and qemu.cmd go into the folder it prints; the store file is
# copied first and never changed. Needs root.
#
#   scripts/vm-boot.sh --store STORE.img [--keys down,ok] [--out DIR] [--seconds N]
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
sh scripts/vm-prepare.sh
BUILD=${BUILD:-build}
cmake --preset native -B "$BUILD" > /dev/null
cmake --build "$BUILD" -j"$(nproc)" --target vmboot > /dev/null
exec "$BUILD/tests/vm/vmboot" "$@"
