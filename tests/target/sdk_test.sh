#!/bin/sh
# A packager's build against a firmware SDK: a stand-in SDK (its compiler a
# wrapper under another prefix that logs each call, its sysroot laid out as
# an SDK's, usr/include and usr/lib, from Debian's mipsel C library and the
# unpacked FreeType and libpng) builds the three box programs through
# scripts/sdk-build.sh; the programs must come from that compiler, link
# against that sysroot and run there under qemu-user.
#
#   tests/target/sdk_test.sh SOURCE_DIR MIPSEL_SYSROOT WORK_DIR
set -eu
src=$1 libs=$2 work=$3
rm -rf "$work"
mkdir -p "$work/sdk/bin" "$work/sdk/sysroot/usr/include" "$work/sdk/sysroot/usr/lib"
sdk=$(cd "$work/sdk" && pwd)
for tool in gcc g++; do
    cat > "$sdk/bin/mipsel-sdk-linux-$tool" <<WRAP
#!/bin/sh
echo "\$*" >> "$sdk/calls.log"
exec mipsel-linux-gnu-$tool "\$@"
WRAP
    chmod +x "$sdk/bin/mipsel-sdk-linux-$tool"
done
root=$sdk/sysroot
cp -a /usr/mipsel-linux-gnu/include/. "$root/usr/include/"
cp -a /usr/mipsel-linux-gnu/lib/. "$root/usr/lib/"
cp -a "$libs/usr/include/." "$root/usr/include/"
cp -a "$libs/usr/lib/mipsel-linux-gnu/." "$root/usr/lib/"
cp -a "$libs/lib/mipsel-linux-gnu/." "$root/usr/lib/"
ln -s usr/lib "$root/lib"

BUILD_MIPSEL="$work/build" sh "$src/scripts/sdk-build.sh" "$sdk/bin/mipsel-sdk-linux-" "$root" > "$work/build.log" 2>&1 ||
    { cat "$work/build.log"; echo "FAIL: the SDK build failed"; exit 1; }
grep -q -- '-o menu/quisel\|quisel' "$sdk/calls.log" || { echo "FAIL: the SDK's compiler was not used"; exit 1; }
grep -q -- "--sysroot=$root" "$sdk/calls.log" || { echo "FAIL: the SDK's sysroot was not used"; exit 1; }
for program in bootinit/bootinit menu/quisel qvault/qvault; do
    file=$work/build/$program
    [ -x "$file" ] || { echo "FAIL: $program was not built"; exit 1; }
    readelf -h "$file" | grep -q 'MIPS' || { echo "FAIL: $program is not a MIPS program"; exit 1; }
done
# The store tool runs against the SDK's C library.
mkdir -p "$work/store/Qvault/img1"
printf 'img1' > "$work/store/Qvault/.quillon"
out=$(qemu-mipsel -L "$root" -E LD_LIBRARY_PATH="$root/usr/lib" "$work/build/qvault/qvault" list "$work/store")
echo "$out" | grep -q '\* img1' || { echo "$out"; echo "FAIL: qvault from the SDK build did not list the store"; exit 1; }
echo "the SDK build: bootinit, quisel and qvault built by its compiler against its sysroot"
rm -rf "$work"
