#!/bin/sh
# Runs a test binary whole with its temporary folder (TMPDIR, and GoogleTest's TEST_TMPDIR)
# pointed at a fresh empty one, and fails when the run fails or leaves anything there. A test
# that writes under a fixed name in the shared temporary folder both leaves it behind and
# races the same test in the other processes ctest runs beside it.
#
#   check_leaves_nothing.sh <test binary>
#
# The scratch folder is a new one in the system's temporary folder: its path stays short enough
# for the Unix sockets the tests make in it (108 bytes in all), and two trees running the same
# binary at once each have their own. A plain shell script, not cmake -P: the suite runs it once
# per test binary, and a shell starts in a tenth of cmake's time.
binary=$1
folder=$(mktemp -d "${TMPDIR:-/tmp}/$(basename "$binary")-XXXXXXXX") || exit 1
TMPDIR=$folder TEST_TMPDIR=$folder/ "$binary" --gtest_brief=1
status=$?
left=$(cd "$folder" && find . -mindepth 1 | sed 's|^\./|  |')
rm -rf "$folder"
if [ "$status" -ne 0 ]; then
    echo "$binary failed ($status)" >&2
    exit 1
fi
if [ -n "$left" ]; then
    printf '%s left behind in its temporary folder:\n%s\n' "$binary" "$left" >&2
    exit 1
fi
echo "$binary: nothing left behind"
