#!/usr/bin/env bash
# Run by ctest: every result code the SDK can produce (sdk_result_codes.sh, derived from the
# sources) appears in the code column of README.md's outcome table.
#   check_outcome_table.sh SOURCE_DIR
set -euo pipefail
src=$1
here=$(dirname "$0")
fail() { echo "FAIL: $*" >&2; exit 1; }

produced=$(bash "$here/sdk_result_codes.sh" "$src")
# The derivation itself: the codes every road has must be among what it found.
for anchor in 101 118 149 150 153 155 160 999; do
  grep -qx "$anchor" <<<"$produced" || fail "the derivation of the SDK's codes missed $anchor; is sdk_result_codes.sh still right?"
done

# The third column of the rows of "## Outcomes": single codes and "A to B" ranges.
column=$(awk '/^## Outcomes/ { on = 1; next } /^## / { on = 0 } on && /^\|/ && !/^\|---/ { print }' "$src/README.md" |
  awk -F'|' '{ print $4 }')
[ -n "$column" ] || fail "no outcome table in README.md"
documented=$(
  grep -oE '\b[0-9]{3} to [0-9]{3}\b' <<<"$column" | while read -r from _ to; do seq "$from" "$to"; done
  grep -oE '\b[0-9][0-9][0-9A-Z]\b' <<<"$column"
)
missing=()
while read -r code; do
  grep -qx "$code" <<<"$documented" || missing+=("$code")
done <<<"$produced"
[ ${#missing[@]} -eq 0 ] || fail "result codes the SDK can produce but README.md's outcome table does not list: ${missing[*]}"
echo "$(wc -l <<<"$produced") codes the SDK can produce, all in the outcome table"
