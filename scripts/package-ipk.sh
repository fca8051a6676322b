#!/bin/sh
# The opkg package of the box programs: builds them for mipsel, installs them
# stripped into a staging folder (the plug-in's contrib/ folder) and packs an
# .ipk, an ar archive of debian-binary, control.tar.gz and data.tar.gz.
#
#   scripts/package-ipk.sh [OUTDIR]      (default: out; prints the package's path)
#
# BUILD_MIPSEL names the box build (default build-mipsel). With
# QUILLON_IPK_PREBUILT=1 that build is packed as it stands, not built first.
#
# The package has no maintainer scripts: installing it puts bootinit beside
# the menu and changes nothing else. Making it the box's init is a step of
# its own.
set -eu
# OUTDIR names a folder of the folder the command was run in; the default
# is the project's out/.
case ${1:-} in
"") OUT=out ;;
/*) OUT=$1 ;;
*) OUT=$(pwd)/$1 ;;
esac
cd "$(dirname "$0")/.."
BUILD_MIPSEL=${BUILD_MIPSEL:-build-mipsel}
export BUILD_MIPSEL
if [ "${QUILLON_IPK_PREBUILT:-0}" != 1 ]; then
    sh scripts/build-mipsel.sh >/dev/null
fi

NAME=quillon-boot
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_MIPSEL/CMakeCache.txt")
[ -n "$VERSION" ] || { echo "package-ipk: no project version in $BUILD_MIPSEL" >&2; exit 1; }

mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/package-ipk.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/data" "$work/control"
DESTDIR="$work/data" cmake --install "$BUILD_MIPSEL" --strip >/dev/null
find "$work/data" -type d -exec chmod 0755 {} +
find "$work/data" -type f -exec chmod 0755 {} +

# The lowest C and C++ libraries the programs can start with, read from the
# stripped programs' version needs (.gnu.version_r) as dpkg-shlibdeps reads
# them: the dynamic linker refuses to start a program whose library lacks a
# symbol version it needs, so a feed must refuse the package on such a box.
# The cross binutils of the build read them: the SDK's when the build was
# made with scripts/sdk-build.sh (its QUILLON_CROSS_PREFIX), else Debian's.
CROSS_PREFIX=$(sed -n 's/^QUILLON_CROSS_PREFIX:[A-Z]*=//p' "$BUILD_MIPSEL/CMakeCache.txt")
READELF=${CROSS_PREFIX:-mipsel-linux-gnu-}readelf
command -v "$READELF" >/dev/null 2>&1 ||
    { echo "package-ipk: no $READELF to read the programs' library versions" >&2; exit 1; }
: > "$work/needs"
for program in $(cd "$work/data" && find . -type f | sort); do
    "$READELF" -V -W "$work/data/$program" >> "$work/needs"
done

# The GCC release whose libstdc++ first defines each symbol version, from the
# history in the libstdc++ manual's "ABI Policy and Guidelines" (a released
# version is never extended later). OpenEmbedded versions its libstdc++6
# package by the GCC release, so the release is the package's lowest version.
# A version missing here stops the packaging: add its release from the manual.
cat > "$work/libstdcxx-releases" <<'RELEASES'
GLIBCXX_3.4 3.4
GLIBCXX_3.4.1 3.4.1
GLIBCXX_3.4.2 3.4.2
GLIBCXX_3.4.3 3.4.3
GLIBCXX_3.4.4 4.0
GLIBCXX_3.4.5 4.0.1
GLIBCXX_3.4.6 4.0.2
GLIBCXX_3.4.7 4.0.3
GLIBCXX_3.4.8 4.1.1
GLIBCXX_3.4.9 4.2
GLIBCXX_3.4.10 4.3
GLIBCXX_3.4.11 4.4
GLIBCXX_3.4.12 4.4.1
GLIBCXX_3.4.13 4.4.2
GLIBCXX_3.4.14 4.5
GLIBCXX_3.4.15 4.6
GLIBCXX_3.4.16 4.6.1
GLIBCXX_3.4.17 4.7
GLIBCXX_3.4.18 4.8
GLIBCXX_3.4.19 4.8.3
GLIBCXX_3.4.20 4.9
GLIBCXX_3.4.21 5.1
GLIBCXX_3.4.22 6.1
GLIBCXX_3.4.23 7.1
GLIBCXX_3.4.24 7.2
GLIBCXX_3.4.25 8.1
GLIBCXX_3.4.26 9.1
GLIBCXX_3.4.27 9.2
GLIBCXX_3.4.28 9.3
GLIBCXX_3.4.29 11.1
GLIBCXX_3.4.30 12.1
GLIBCXX_3.4.31 13.1
GLIBCXX_3.4.32 13.2
GLIBCXX_3.4.33 14.1
CXXABI_1.3 3.4
CXXABI_1.3.1 4.0
CXXABI_1.3.2 4.3
CXXABI_1.3.3 4.4
CXXABI_1.3.4 4.5
CXXABI_1.3.5 4.6
CXXABI_1.3.6 4.7
CXXABI_1.3.7 4.8
CXXABI_1.3.8 4.9
CXXABI_1.3.9 5.1
CXXABI_1.3.10 6.1
CXXABI_1.3.11 7.1
CXXABI_1.3.12 9.1
CXXABI_1.3.13 11.1
CXXABI_1.3.14 13.1
CXXABI_1.3.15 14.1
RELEASES

# One line per feed package: its name and the highest version the programs
# need of it. GLIBC_x.y is glibc x.y (libc6), GCC_x.y is libgcc_s of GCC x.y
# (libgcc1); other libraries' versions (libpng's PNG16_0) are not package
# versions and stay unconstrained.
LOWEST=$(awk -v releases="$work/libstdcxx-releases" '
function newer(a, b,   x, y, n, m, i) {
    n = split(a, x, "."); m = split(b, y, ".")
    for (i = 1; i <= n || i <= m; i++)
        if (x[i] + 0 != y[i] + 0) return x[i] + 0 > y[i] + 0
    return 0
}
function need(package, version) {
    if (!(package in lowest) || newer(version, lowest[package])) lowest[package] = version
}
FILENAME == releases { release[$1] = $2; next }
/^Version needs section/ { inside = 1; next }
/^Version / { inside = 0; next }
!inside { next }
{
    for (i = 1; i < NF; i++) {
        if ($i == "File:") library = $(i + 1)
        if ($i != "Name:") continue
        version = $(i + 1)
        if (library == "libc.so.6" || library == "libm.so.6" || library == "ld.so.1") {
            if (version !~ /^GLIBC_[0-9.]+$/) { bad = bad "\n  " library " " version; continue }
            need("libc6", substr(version, 7))
        } else if (library == "libstdc++.so.6") {
            if (!(version in release)) { bad = bad "\n  " library " " version; continue }
            need("libstdc++6", release[version])
        } else if (library == "libgcc_s.so.1") {
            # MIPS libgcc_s keeps the 64-bit arithmetic and frame helpers
            # glibc 2.0 once exported (__divdi3, ...) under GLIBC_2.0.
            if (version == "GLIBC_2.0") continue
            if (version !~ /^GCC_[0-9.]+$/) { bad = bad "\n  " library " " version; continue }
            need("libgcc1", substr(version, 5))
        }
    }
}
END {
    if (bad != "") {
        print "package-ipk: no package version known for what the programs need:" bad \
            "\n(libstdc++ versions: add the GCC release to the table in package-ipk.sh)" > "/dev/stderr"
        exit 1
    }
    for (package in lowest) print package, lowest[package]
}' "$work/libstdcxx-releases" "$work/needs")
lowest() {
    printf '%s\n' "$LOWEST" | sed -n "s/^$1 //p"
}
LIBC6=$(lowest libc6)
LIBSTDCXX6=$(lowest 'libstdc++6')
LIBGCC1=$(lowest libgcc1)
if [ -z "$LIBC6" ] || [ -z "$LIBSTDCXX6" ]; then
    echo "package-ipk: $READELF found no C or C++ library versions in the programs" >&2
    exit 1
fi
# GCC_3.0 is the oldest libgcc_s version on mipsel: every libgcc1 has it.
case ${LIBGCC1:-3.0} in
3.0) LIBGCC1="libgcc1" ;;
*) LIBGCC1="libgcc1 (>= $LIBGCC1)" ;;
esac

# The shared libraries the programs need, by the package names of the box
# firmware feeds (OpenEmbedded's): libc.so.6, libm.so.6 and ld.so.1 come
# with libc6, libgcc_s.so.1 with libgcc1, libstdc++.so.6 with libstdc++6.
DEPENDS="libc6 (>= $LIBC6), $LIBGCC1, libstdc++6 (>= $LIBSTDCXX6), libfreetype6, libpng16-16"

# The project has no public web page, so Source (the package's source tree,
# named as the package) stands in for Homepage.
cat > "$work/control/control" <<CONTROL
Package: $NAME
Version: $VERSION
Architecture: mipsel
Depends: $DEPENDS
Maintainer: Quillon developers <quillon@users.noreply.invalid>
Source: $NAME
Section: extra
Priority: optional
Description: Quillon multiboot: boot selector and boot menu
 bootinit, the boot selector that runs as process 1 and starts the chosen
 image's init, quisel, the framebuffer boot menu, and qvault, the store
 tool (list, check, set the next boot), installed in the plug-in's contrib
 folder. Installing does not make bootinit the box's init.
CONTROL
chmod 0644 "$work/control/control"
printf '2.0\n' > "$work/debian-binary"

pack() {
    tar --format=gnu --owner=0 --group=0 --numeric-owner --sort=name -C "$1" -cf - . | gzip -9n > "$2"
}
pack "$work/control" "$work/control.tar.gz"
pack "$work/data" "$work/data.tar.gz"
ipk="$OUT/${NAME}_${VERSION}_mipsel.ipk"
rm -f "$ipk"
(cd "$work" && ar rc "$ipk" debian-binary control.tar.gz data.tar.gz)
echo "$ipk"
