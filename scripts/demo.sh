#!/bin/sh
# The main job: installs what is missing, builds, and boots the real bootinit
# as PID 1 in the box simulator on a built-in example store, printing the
# recorded boot. Arguments go to "boxsim boot --example" (--keys LIST such as
# down,down,ok, --screens DIR, --select NAME, --args ARG); with --store PATH
# [--write] the box boots the user's own store instead. Needs root (mount
# and PID namespaces, loop devices).
set -eu
path_options="--store --screens"
. "$(dirname "$0")/callerpaths.sh"
cd "$(dirname "$0")/.."
sh scripts/build.sh
BUILD=${BUILD:-build}
# With --store the box boots the user's store instead of the example.
case " $* " in
*" --store "*) exec "$BUILD/sim/sandbox/boxsim" boot "$@" ;;
esac
exec "$BUILD/sim/sandbox/boxsim" boot --example "$@"
