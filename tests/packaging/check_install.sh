#!/usr/bin/env bash
# Run by ctest (see CMakeLists.txt here): installs the build into a scratch prefix and checks
# what an integrator gets there, then builds the examples and the documentation's code
# samples against that prefix only and runs the examples against both simulators.
#   check_install.sh BUILD_DIR PROJECT_SOURCE_DIR WORK_DIR CXX GENERATOR [JAVAC JAVA]
set -euo pipefail
build=$1 source=$2 work=$3 cxx=$4 generator=$5 javac=${6:-} java=${7:-}
prefix=$work/prefix
app=$work/app
# shellcheck source=sandbox.sh
. "$(dirname "$0")/sandbox.sh"

rm -rf "$work"
mkdir -p "$work"

step "default install: library with SONAME, no debug info, header, package files, sample settings"
cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$prefix/lib/libnuvsdk.so
[ -L "$lib" ] || fail "libnuvsdk.so is not the link to the versioned library"
soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = libnuvsdk.so.0 ] || fail "SONAME is '$soname', not libnuvsdk.so.0"
[ -e "$prefix/lib/libnuvsdk.so.0" ] || fail "no libnuvsdk.so.0"
if readelf -S "$(readlink -f "$lib")" | grep -q '\.debug_info'; then fail "the installed library carries debug info"; fi
for f in include/nuvsdk/nuvsdk.h include/nuvsdk/nuvsdk_constants.def lib/cmake/nuvsdk/nuvsdkConfig.cmake \
         lib/pkgconfig/nuvsdk.pc share/nuvsdk/nuvsdk.ini share/nuvsdk/examples/cpp/sale_host.cpp \
         share/nuvsdk/examples/cpp/till_host.cpp share/nuvsdk/examples/java/TillHost.java; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
[ ! -e "$prefix/bin/nuvpos" ] || fail "the tools are installed without being asked for"

step "tools component: nuvpos and both simulators, runnable from the prefix"
cmake --install "$build" --prefix "$prefix" --component tools >/dev/null
for t in nuvpos pinpad-simulator gateway-simulator; do
  [ -x "$prefix/bin/$t" ] || fail "not installed: bin/$t"
  if readelf -S "$prefix/bin/$t" | grep -q '\.debug_info'; then fail "bin/$t carries debug info"; fi
done
"$prefix/bin/nuvpos" --help >/dev/null || fail "the installed nuvpos does not run"

step "documentation samples compile under -Wall -Wextra -pedantic-errors"
n=0
mkdir -p "$work/samples"
for doc in "$source/README.md" "$source/binding/README.md"; do
  awk -v dir="$work/samples" -v base="$(basename "$(dirname "$doc")")" '
    /^```cpp$/ { n++; file = sprintf("%s/%s-%d.cpp", dir, base, n); inblock = 1; next }
    /^```$/ { inblock = 0; next }
    inblock { print > file }' "$doc"
done
for sample in "$work"/samples/*.cpp; do
  [ -e "$sample" ] || fail "no C++ sample found in the documentation"
  "$cxx" -std=c++17 -Wall -Wextra -pedantic-errors -Werror -I"$prefix/include/nuvsdk" -c "$sample" \
    -o "${sample%.cpp}.o" || fail "documentation sample $(basename "$sample") does not compile cleanly"
  n=$((n + 1))
done
echo "$n samples"

step "simulators, through the installed nuvpos --serve (a chip card: its receipt details)"
start_sandbox "$prefix/bin/nuvpos" "$app" "$work/serve" --scenario emv-contact
url=$NUVSDK_GATEWAY_URL
unset NUVSDK_APP_DIR
port=$(sed -n 's/^port=//p' "$app/conf/nuvsdk.ini")
ca=$(sed -n 's/^caCertificates=//p' "$app/conf/nuvsdk.ini")
[ -n "$port" ] && [ -n "$ca" ] || fail "nuvpos --serve wrote no pinpad port or gateway CA: $(cat "$app/conf/nuvsdk.ini")"
# A second desk: the installed sample with the keys it needs uncommented, pointing at the
# same simulators.
desk=$work/desk
mkdir -p "$desk/conf" "$desk/certificate"
cp -r "$app/certificate/PinPad" "$desk/certificate/"
cp "$ca" "$desk/certificate/gateway-ca.pem"
sed -e "s|^;caCertificates=certificate/gateway-ca.pem|caCertificates=certificate/gateway-ca.pem|" \
    -e "s|^;link=bluetooth|link=tls|" -e "s|^;host=.*|host=127.0.0.1|" -e "s|^;port=.*|port=$port|" \
    "$prefix/share/nuvsdk/nuvsdk.ini" >"$desk/conf/nuvsdk.ini"

run_host() { # name, then the command; the chip sale must be approved, its receipt details shown, stderr stay empty
  local name=$1
  shift
  local rc=0
  env -u QT_LOGGING_RULES "$@" >"$work/$name.out" 2>"$work/$name.err" || rc=$?
  [ "$rc" -eq 0 ] || fail "$name exited $rc: $(head -5 "$work/$name.err")"
  grep -q '"Status":"success"' "$work/$name.out" || fail "$name printed no approved response"
  grep -qx 'ReceiptAID: A0000000031010' "$work/$name.out" || fail "$name printed no receipt details"
  [ ! -s "$work/$name.err" ] || fail "$name wrote to stderr with no logging configured: $(head -3 "$work/$name.err")"
  echo "$name: approved, stderr empty"
}

step "C++ example through find_package"
cmake -S "$prefix/share/nuvsdk/examples/cpp" -B "$work/cpp" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -pedantic-errors -Werror" >/dev/null
cmake --build "$work/cpp" >/dev/null
run_host cpp-example "$work/cpp/sale_host" "$url" "$app"
run_host cpp-example-sample-settings "$work/cpp/sale_host" "$url" "$desk"

step "the command nuvpos --serve suggests runs as printed, with the lines it printed to paste"
hint=$(sed -n 's/.*(for example examples\/cpp: \([^)]*\)).*/\1/p' "$work/serve.err")
[ -n "$hint" ] || fail "nuvpos --serve suggests no example command: $(cat "$work/serve.err")"
rc=0
(cd "$work/cpp" && export NUVSDK_APP_DIR="$app" && eval "env -u QT_LOGGING_RULES ./$hint") >"$work/hint.out" 2>"$work/hint.err" || rc=$?
[ "$rc" -eq 0 ] || fail "the suggested command \"$hint\" exited $rc: $(head -3 "$work/hint.err")"
echo "$hint: approved"

run_till() { # name, then the command: a day at the till, every step as expected, the totals agree
  local name=$1
  shift
  local rc=0
  env -u QT_LOGGING_RULES "$@" >"$work/$name.out" 2>"$work/$name.err" || rc=$?
  [ "$rc" -eq 0 ] || fail "$name exited $rc: $(grep -v '^  ' "$work/$name.out" | tr '\n' ';') $(head -3 "$work/$name.err")"
  for s in sale tip refund 'keyed sale' 'void of the keyed sale' batch; do
    grep -q "^$s (trace [0-9]*): approved" "$work/$name.out" || fail "$name: no approved step \"$s\""
  done
  [ "$(grep -oE '^[a-z ]+ \(trace [0-9]+\)' "$work/$name.out" | sed 's/.*(trace //' | sort -u | wc -l)" -eq 6 ] ||
    fail "$name: the six requests did not each have a trace number of their own"
  grep -qx '  ReceiptAID: A0000000031010' "$work/$name.out" || fail "$name printed no receipt details"
  grep -qx '  BatchAmt: 2000' "$work/$name.out" && grep -qx '  BatchCount: 2' "$work/$name.out" ||
    fail "$name printed no batch totals of its own day"
  grep -q "batch totals agree with the till's own (2, 2000)" "$work/$name.out" || fail "$name: the totals differ"
  ! grep -qE '4111111111111111|ExpDate' "$work/$name.out" || fail "$name printed card data"
  [ ! -s "$work/$name.err" ] || fail "$name wrote to stderr with no logging configured: $(head -3 "$work/$name.err")"
  echo "$name: a day at the till, totals agree"
}
step "C++ till example: sale, tip, refund by the tip's reference, keyed sale and its void, batch"
run_till cpp-till "$work/cpp/till_host" "$url" "$app"

step "C++ example through pkg-config"
if command -v pkg-config >/dev/null; then
  export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
  libdir=$(pkg-config --variable=libdir nuvsdk)
  # Plain absolute paths: they end up in the host's RUNPATH as they are.
  [ "$libdir" = "$prefix/lib" ] || fail "pkg-config's libdir is '$libdir', not $prefix/lib"
  [ "$(pkg-config --cflags nuvsdk | sed 's/ *$//')" = "-I$prefix/include/nuvsdk" ] ||
    fail "pkg-config's flags are '$(pkg-config --cflags nuvsdk)'"
  # shellcheck disable=SC2046
  "$cxx" -std=c++17 -Wall -Wextra -pedantic-errors -Werror "$source/examples/cpp/sale_host.cpp" \
    $(pkg-config --cflags --libs nuvsdk) -Wl,-rpath,"$libdir" -o "$work/sale_host_pc"
  run_host pkg-config-example "$work/sale_host_pc" "$url" "$app"
fi

if [ -n "$javac" ]; then
  step "Java example with the installed jar; the documentation's Java sample compiles"
  jar=$prefix/share/java/nuvsdk.jar
  awk '/^```java$/ { inblock = 1; next } /^```$/ { inblock = 0; next } inblock { print }' \
    "$source/binding/README.md" >"$work/samples/Host.java"
  [ -s "$work/samples/Host.java" ] || fail "no Java sample found in binding/README.md"
  "$javac" -Xlint:all -Werror -cp "$jar" -d "$work/samples" "$work/samples/Host.java" \
    || fail "the Java sample of binding/README.md does not compile cleanly"
  "$javac" -Xlint:all -Werror -cp "$jar" -d "$work/java" "$prefix/share/nuvsdk/examples/java/SaleHost.java"
  run_host java-example env NUVSDK_APP_DIR="$app" "$java" -cp "$jar:$work/java" \
    -Dcom.tamrix.sdk.library="$(readlink -f "$lib")" SaleHost "$url"
  "$javac" -Xlint:all -Werror -cp "$jar" -d "$work/java" "$prefix/share/nuvsdk/examples/java/TillHost.java"
  run_till java-till env NUVSDK_APP_DIR="$app" "$java" -cp "$jar:$work/java" \
    -Dcom.tamrix.sdk.library="$(readlink -f "$lib")" TillHost "$url"
fi

step "nuvpos --serve stops on SIGINT and removes what it made"
stop_sandbox "$app"
rm -rf "$work"
echo "all checks passed"
