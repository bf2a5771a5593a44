#!/usr/bin/env bash
# Run by ctest: every example of docs/requests.md, posted as it stands against the simulators,
# gets the outcome written under it; and every request type the SDK knows has its section.
#   check_request_reference.sh SOURCE_DIR BIN_DIR
# An example is a ```sh block running nuvpos; the paragraph after it starts with "Outcome:"
# and names callbacks as nuvpos reports them (`[N] HttpsDataReceivedCallback`, `[N]
# ICMErrorOccurredCallback (code C)`) and keys of the answer to the last request named:
# "Key" "value" (that value), no "Key" (absent). Answers are never printed: they hold the
# test card's masked number and expiry.
set -euo pipefail
src=$1 bin=$2
doc=$src/docs/requests.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -e "$doc" ] || fail "no docs/requests.md"

# Each request type the SDK knows has a section of its own ("### Type", or one of several
# names in "### A, B, C"): the transaction types of the constants table, the types of the
# table of request types (payment types and device requests), and the device requests the
# pinpad layer dispatches on.
table=$src/base/requesttypes.cpp
constantText() { sed -n "s/^NUV_TEXT_CONSTANT($1, \"\([A-Za-z]*\)\")$/\1/p" "$src/base/nuvsdk_constants.def"; }
types=$(
  for name in $(sed -n '/kTypes\[\] = {/,/^};/p' "$table" | grep -oE '^ *\{_[A-Za-z]+_,' | grep -oE '_[A-Za-z]+_'); do
    constantText "$name"
  done
  # The transaction types stand together in the table, after "TransType" itself.
  sed -n '/(_TransType_,/,/(_MainAmt_,/p' "$src/base/nuvsdk_constants.def" |
    sed -n 's/^NUV_TEXT_CONSTANT(_Trans[A-Za-z]*_, "\([A-Za-z]*\)")$/\1/p' | grep -vx TransType
  sed -n 's/^NUV_TEXT_CONSTANT(_\(Create\|Update\|Delete\)CardToken[A-Za-z]*_, "\([A-Za-z]*\)")$/\2/p' "$src/base/nuvsdk_constants.def"
  grep -ohE 'type == QLatin1String\("[A-Za-z]+"\)' "$src/libpinpad/service/zservice.cpp" "$src/libpinpad/session/zpinpadmanageprompts.cpp" |
    sed -E 's/.*"(.*)".*/\1/'
  for name in $(grep -ohE 'type [!=]= QLatin1String\(_[A-Za-z]+_\)' "$src/libpinpad/service/zservice.cpp" "$src/libpinpad/session/zpinpadmanageprompts.cpp" |
                grep -oE '_[A-Za-z]+_'); do
    constantText "$name"
  done
)
[ "$(sort -u <<<"$types" | wc -l)" -ge 20 ] || fail "found only $(wc -l <<<"$types") request types in the sources"
headings=$(sed -n 's/^### //p' "$doc" | tr ',' '\n' | sed 's/^ *//; s/ *$//' | tr '[:lower:]' '[:upper:]')
for type in $(tr '[:lower:]' '[:upper:]' <<<"$types" | sort -u); do
  grep -qx "$type" <<<"$headings" || fail "docs/requests.md has no section for the request type $type"
done
# ... and a constant of the table, for the C++ header, the JNI getters and the Java class.
words=$(sed -n 's/^NUV_TEXT_CONSTANT(_[A-Za-z]*_, "\([A-Za-z]*\)")$/\1/p' "$src/base/nuvsdk_constants.def" | tr '[:lower:]' '[:upper:]')
for type in $(tr '[:lower:]' '[:upper:]' <<<"$types" | sort -u); do
  grep -qx "$type" <<<"$words" || fail "base/nuvsdk_constants.def has no constant for the request type $type"
done

# The examples and their outcomes.
awk -v dir="$work" '
  /^```sh$/ { n++; block = 1; file = sprintf("%s/example-%02d.sh", dir, n); next }
  block && /^```$/ { block = 0; after = 1; next }
  block { print > file; next }
  after && /^Outcome:/ { outcome = sprintf("%s/example-%02d.outcome", dir, n); print > outcome; inout = 1; after = 0; next }
  after && NF { after = 0 }
  inout && NF { print > outcome; next }
  inout && !NF { inout = 0 }' "$doc"
examples=("$work"/example-*.sh)
[ -e "${examples[0]}" ] || fail "no example in docs/requests.md"
checked=0
for example in "${examples[@]}"; do
  name=$(basename "$example" .sh)
  outcome=${example%.sh}.outcome
  [ -e "$outcome" ] || fail "$name has no Outcome: paragraph"
  grep -q '^nuvpos ' "$example" || fail "$name does not run nuvpos"
  text=$(tr '\n' ' ' <"$outcome")
  rc=0
  env -u QT_LOGGING_RULES PATH="$bin:$PATH" bash "$example" >"$work/$name.out" 2>"$work/$name.err" || rc=$?
  [ "$rc" -le 1 ] || fail "$name: nuvpos exited $rc: $(grep -v '^nuvpos: \(Pinpad\|Waiting\|waiting\)' "$work/$name.err" | tail -5)"
  callbacks=$(grep -oE '`\[[0-9]+\] [A-Za-z]+Callback( \(code -?[0-9]+\))?`' <<<"$text" | tr -d '`')
  [ -n "$callbacks" ] || fail "$name: its outcome names no callback"
  while read -r callback; do
    grep -qxF "nuvpos: $callback" "$work/$name.err" ||
      fail "$name: expected \"$callback\", nuvpos reported: $(grep -E '^nuvpos: \[[0-9]+\] [A-Za-z]+Callback' "$work/$name.err" | tr '\n' ';')"
  done <<<"$callbacks"
  last=$(tail -n 1 <<<"$callbacks" | sed -E 's/^\[([0-9]+)\].*/\1/')
  answer=$(sed -n "${last}p" "$work/$name.out")
  [ -n "$answer" ] || fail "$name: no answer to request $last"
  # "Key" "value" pairs, and no "Key".
  while read -r key value; do
    [ -n "$key" ] || continue
    grep -qF "\"$key\":\"$value\"" <<<"$answer" || fail "$name: the answer to request $last does not hold \"$key\" \"$value\""
  done < <(grep -oE '(^|[^o] )"[A-Za-z]+" "[^"]*"' <<<"$text" | sed -E 's/^[^"]*"([A-Za-z]+)" "([^"]*)"/\1 \2/')
  while read -r key; do
    [ -n "$key" ] || continue
    ! grep -qF "\"$key\":" <<<"$answer" || fail "$name: the answer to request $last holds \"$key\""
  done < <(grep -oE 'no "[A-Za-z]+"' <<<"$text" | sed -E 's/no "(.*)"/\1/')
  checked=$((checked + 1))
done
echo "$checked examples of docs/requests.md got their documented outcomes"
