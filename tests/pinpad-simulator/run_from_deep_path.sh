#!/bin/sh
# run_from_deep_path.sh RUNNER BINARY [ARG...]
# Runs a test binary as a checkout 200 characters deep would run it: linked into a folder
# whose path is at least 200 characters long, with its own TMPDIR inside that folder, through
# RUNNER (cmake/run-with-own-tmpdir.sh, which fails a test that leaves files there). Anything
# the test makes from its path, a local socket's address among them, then has to fit.
runner=$1
binary=$2
shift 2
deep=${TMPDIR:-/tmp}/checkout
while [ "${#deep}" -lt 200 ]; do
  deep=$deep/nested-folder
done
rm -rf "${TMPDIR:-/tmp}/checkout"
mkdir -p "$deep/build" || exit 1
ln -s "$binary" "$deep/build/$(basename "$binary")" || exit 1
echo "running from $deep (${#deep} characters)"
sh "$runner" "$deep/build/test-tmp" "$deep/build/$(basename "$binary")" "$@"
status=$?
rm -rf "${TMPDIR:-/tmp}/checkout"
exit "$status"
