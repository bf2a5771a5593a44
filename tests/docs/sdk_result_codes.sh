#!/usr/bin/env bash
# Prints every result code the SDK's own code can put in "ErrorCode", one a line, sorted.
#   sdk_result_codes.sh SOURCE_DIR
# Derived from the sources, so that a code added anywhere is seen:
#   - every TAMRIX_ERR_* constant the library's code names (sdk/, libpinpad/, binding/), with
#     its number from base/nuvsdk_constants.def; the rows of the result-text table, which
#     give every code its text, do not count as producing it;
#   - every three-character code written as a literal where an outcome is written
#     (writeOutcome, writeResult) or kept in a named constant of the pinpad layer.
set -euo pipefail
src=$1
files=$(find "$src/sdk" "$src/libpinpad" "$src/binding" -name '*.cpp' -o -name '*.h' | grep -v '/nuvsdk.h$')
{
  # shellcheck disable=SC2086
  grep -hv '^\s*{TAMRIX_ERR_[A-Za-z0-9_]*, "' $files | sed 's|//.*||' | grep -oE '\bTAMRIX_ERR_[A-Za-z0-9_]+' |
    sort -u | while read -r name; do
      sed -n "s/^NUV_INT_CONSTANT($name, \([0-9]*\))$/\1/p" "$src/base/nuvsdk_constants.def"
    done
  # shellcheck disable=SC2086
  grep -hE 'write(Outcome|Result)\(|^const QString k[A-Za-z]* = QStringLiteral\("[0-9]' $files |
    grep -oE 'QStringLiteral\("[0-9][0-9][0-9A-Z]"\)' | sed -E 's/QStringLiteral\("(...)"\)/\1/'
} | sort -u
