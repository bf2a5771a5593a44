#!/bin/sh
# ctest runs every test through this (nuv_add_test, cmake/NuvTesting.cmake):
#   run-with-own-tmpdir.sh DIR COMMAND [ARG...]
# The test gets DIR, fresh and empty, as its TMPDIR; a test that passes but leaves anything
# there fails, with the names it left. DIR goes afterwards either way.
dir=$1
shift
rm -rf "$dir"
mkdir -p "$dir" || exit 1
TMPDIR=$dir
export TMPDIR
"$@"
status=$?
left=$(find "$dir" -mindepth 1 -maxdepth 2 2>/dev/null | head -n 20)
if [ -n "$left" ]; then
  echo "FAIL: the test left files in its TMPDIR:" >&2
  echo "$left" | sed "s|^$dir/|  |" >&2
  [ "$status" -ne 0 ] || status=1
fi
rm -rf "$dir"
exit "$status"
