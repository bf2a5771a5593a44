#!/usr/bin/env bash
# The layer check against small trees: one clean tree, then one include at a time that runs up
# a floor, up or across the capability folders, or past an interface. Each bad include must
# fail the check and be named in its message; the clean tree must pass.
set -uo pipefail
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tree() {
  rm -rf "$work/src"
  for f in base/logging.h libpinpad/codec/zframe.h libpinpad/link/zsslcomm.h libpinpad/session/zpinpadmanage.h \
           libpinpad/service/zservice.h sdk/api/nuvsdk.h sdk/runtime/sdklifetime.h sdk/journal/journal.h \
           sdk/terminal/terminalinterface.h sdk/terminal/terminalimpl.h sdk/gateway/paymentconnectorinterface.h \
           sdk/gateway/httpsclient.h sdk/flow/paymentworker.cpp sdk/dispatch/nuvmanagerimpl.cpp \
           sdk/library/library.cpp binding/jni.cpp; do
    mkdir -p "$work/src/$(dirname "$f")"
    : > "$work/src/$f"
  done
  # What the real tree does: downwards, and through the interfaces.
  printf '#include "zframe.h"\n#include "logging.h"\n' > "$work/src/libpinpad/link/zsslcomm.h"
  printf '#include "zpinpadmanage.h"\n#include "zsslcomm.h"\n' > "$work/src/libpinpad/service/zservice.h"
  printf '#include "terminalinterface.h"\n#include "paymentconnectorinterface.h"\n#include "journal.h"\n#include "nuvsdk.h"\n' \
    > "$work/src/sdk/flow/paymentworker.cpp"
  printf '#include "paymentworker.h"\n#include "sdklifetime.h"\n#include "zservice.h"\n' > "$work/src/sdk/dispatch/nuvmanagerimpl.cpp"
  printf '#include "httpsclient.h"\n#include "sdklifetime.h"\n' > "$work/src/sdk/gateway/paymentconnectorinterface.h"
  printf '#include "nuvmanagerimpl.h"\n' > "$work/src/binding/jni.cpp"
}

run() { cmake -DROOT="$work/src" -P "$check" > "$work/out" 2>&1; }

failures=0
tree
if ! run; then
  echo "FAIL: the clean tree is refused:"; cat "$work/out"; failures=$((failures + 1))
fi

# file | include | what the message must say
while IFS='|' read -r file include said; do
  [ -z "$file" ] && continue
  tree
  printf '#include "%s"\n' "$include" >> "$work/src/$file"
  if run; then
    echo "FAIL: $file including $include passed the check"; failures=$((failures + 1))
  elif ! grep -qF -- "$said" "$work/out"; then
    echo "FAIL: $file including $include: the message does not say \"$said\":"; cat "$work/out"; failures=$((failures + 1))
  else
    echo "ok: $file including $include refused"
  fi
done <<'CASES'
base/logging.h|zframe.h|base/logging.h includes zframe.h (libpinpad/)
libpinpad/codec/zframe.h|zsslcomm.h|(libpinpad/link/ is above libpinpad/codec/)
libpinpad/session/zpinpadmanage.h|zservice.h|(libpinpad/service/ is above libpinpad/session/)
libpinpad/link/zsslcomm.h|nuvsdk.h|(sdk/)
sdk/api/nuvsdk.h|sdklifetime.h|(sdk/runtime/ is above sdk/api/)
sdk/journal/journal.h|paymentworker.cpp|(sdk/flow/ is above sdk/journal/)
sdk/terminal/terminalimpl.h|httpsclient.h|(sdk/gateway/ is beside sdk/terminal/)
sdk/gateway/httpsclient.h|terminalinterface.h|(sdk/terminal/ is beside sdk/gateway/)
sdk/flow/paymentworker.cpp|terminalimpl.h|(only the interfaces of sdk/terminal/)
sdk/dispatch/nuvmanagerimpl.cpp|httpsclient.h|(only the interfaces of sdk/gateway/)
sdk/flow/paymentworker.cpp|nuvmanagerimpl.cpp|(sdk/dispatch/ is above sdk/flow/)
sdk/journal/journal.h|jni.cpp|(binding/)
CASES

# A source outside every capability folder is named too.
tree
: > "$work/src/sdk/stray.cpp"
if run || ! grep -qF "sdk/stray.cpp is in no capability folder of sdk/" "$work/out"; then
  echo "FAIL: a source outside the capability folders passed"; cat "$work/out"; failures=$((failures + 1))
else
  echo "ok: a source outside the capability folders refused"
fi

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
