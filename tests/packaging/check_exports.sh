#!/usr/bin/env bash
# Run by ctest: libnuvsdk.so exports exactly its entry points and nothing more.
#   check_exports.sh LIBRARY PUBLIC_HEADER [NUVJNI_JAVA]
# Must be exported: the C functions the public header declares, createPinpadObject, and, when
# the Java binding is built, one Java_ symbol for each native method of the generated nuvJNI
# class. May be exported: the Java VM's load hooks. Anything else fails the check.
set -euo pipefail
lib=$1 header=$2 java=${3:-}
fail() { echo "FAIL: $*" >&2; exit 1; }

required=$(
  echo createPinpadObject
  # "NUVSDK_EXPORT <type> *name(" in the header's extern "C" block.
  sed -n 's/^NUVSDK_EXPORT .*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "$header"
  if [ -n "$java" ]; then
    # JNI names: Java_<package with _>_<class>_<method>, an underscore in the method as _1.
    sed -n 's/.* native [^(]* \([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "$java" |
      sed -e 's/_/_1/g' -e 's/^/Java_com_tamrix_sdk_nuvJNI_/'
  fi
)
optional="JNI_OnLoad JNI_OnUnload"
for name in createNUVManager destroyNUVManager setNUVManagerProgressDelegate cancelNUVTransaction; do
  grep -qx "$name" <<<"$required" || fail "the public header no longer declares $name"
done
if [ -n "$java" ]; then
  grep -q '^Java_' <<<"$required" || fail "no native method found in $java"
  grep -qx 'Java_com_tamrix_sdk_nuvJNI_iNUVManager_1cancelTransaction' <<<"$required" ||
    fail "$java no longer declares iNUVManager_cancelTransaction"
fi

exported=$(nm -D --defined-only "$lib" | awk 'NF >= 3 { print $3 }' | sed 's/@.*//' | sort -u)
missing=$(comm -23 <(sort -u <<<"$required") <(echo "$exported"))
extra=$(comm -13 <(sort -u <<<"$required"$'\n'"$(tr ' ' '\n' <<<"$optional")") <(echo "$exported"))
[ -z "$missing" ] || fail "not exported: $(tr '\n' ' ' <<<"$missing")"
if [ -n "$extra" ]; then
  echo "exported beyond the entry points ($(wc -l <<<"$extra")):" >&2
  head -20 <<<"$extra" | c++filt >&2
  fail "libnuvsdk.so exports more than its entry points"
fi
echo "$(wc -l <<<"$exported") symbols exported, all of them entry points"
