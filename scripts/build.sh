#!/bin/sh
# Installs what the demo needs and builds the native tree's box simulator
# (boxsim with the programs it boots) in $BUILD (default "build"), quietly:
# what the demo and the documentation run on. The tests build everything.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh demo
BUILD=${BUILD:-build}
echo "building the box simulator in $BUILD ..." >&2
# The benchmarks need a package the demo does not install: the test command
# turns them on again.
cmake --preset native -B "$BUILD" -DQUILLON_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target boxsim-cli >/dev/null
