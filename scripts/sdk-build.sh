#!/bin/sh
# Builds the box programs with a firmware SDK's compiler and sysroot, as a
# packager does against the box's own C library:
#
#   scripts/sdk-build.sh PREFIX SYSROOT      (folder: build-sdk, or $BUILD_MIPSEL)
#
# PREFIX is the SDK compiler's path without "gcc" (for example
# /opt/sdk/bin/mipsel-oe-linux-), SYSROOT its sysroot holding the C library,
# FreeType and libpng in usr/include and usr/lib. Then:
# BUILD_MIPSEL=build-sdk QUILLON_IPK_PREBUILT=1 sh scripts/package-ipk.sh
# packs that build.
set -eu
cd "$(dirname "$0")/.."
[ $# -eq 2 ] || { echo "usage: scripts/sdk-build.sh PREFIX SYSROOT" >&2; exit 2; }
BUILD_MIPSEL=${BUILD_MIPSEL:-build-sdk}
cmake --preset box -B "$BUILD_MIPSEL" -DQUILLON_TESTS=OFF \
    -DQUILLON_CROSS_PREFIX="$1" -DQUILLON_SDK_SYSROOT="$2" > /dev/null
cmake --build "$BUILD_MIPSEL" -j"$(nproc)" --target bootinit quisel qvault
