#!/usr/bin/env bash
# Run by ctest (see CMakeLists.txt here): the library-only build an integrator makes, and the
# Debian packages made from it, in a scratch folder. One compile serves every check:
#   1. scripts/package: a build with NUVSDK_TESTS=OFF for /usr (no Qt Test, no benchmark
#      library looked for, no test built), CPack, lintian without errors;
#   2. the packages unpacked into a scratch root (dpkg -x): their files and dependencies,
#      the pkg-config file, examples/cpp built against that root alone and run against the
#      simulators of the root's nuvsdk-tools, started with nuvpos --serve;
#   3. cmake --install of the same build into a prefix, then again with -DNUVSDK_JAVA=OFF
#      (an incremental build), which leaves the jar and the JNI methods out.
#   check_packages.sh SOURCE_DIR WORK_DIR CXX JOBS
set -euo pipefail
source=$1 work=$2 cxx=$3 jobs=$4
build=$work/build
debs=$work/debs
root=$work/root
# shellcheck source=sandbox.sh
. "$(dirname "$0")/sandbox.sh"

rm -rf "$work"
mkdir -p "$work"

step "scripts/package: library-only build for /usr, four packages, lintian"
# -O0 without debug info: the checks need working binaries, not fast ones.
if ! NUVSDK_PACKAGE_JOBS=$jobs \
     NUVSDK_PACKAGE_CMAKE_ARGS="-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_CXX_COMPILER=$cxx" \
     "$source/scripts/package" "$build" "$debs" >"$work/packages.txt" 2>"$work/package.log"; then
  tail -40 "$work/package.log" >&2
  fail "scripts/package failed"
fi
cache=$build/CMakeCache.txt
grep -q '^NUVSDK_TESTS:BOOL=OFF' "$cache" || fail "the build was not configured with NUVSDK_TESTS=OFF"
! grep -Eq '^(Qt5Test_DIR|benchmark_DIR):PATH=/' "$cache" || fail "a library-only build looked for Qt Test or Google Benchmark"
[ -z "$(find "$build" -name 'tst_*' -type f)" ] || fail "a library-only build built tests"
[ -z "$(find "$build" -name 'bench_*' -type f -perm -u+x)" ] || fail "a library-only build built benchmarks"
if command -v lintian >/dev/null; then
  echo "lintian warnings (no errors):"
  grep '^W: ' "$work/package.log" | sed 's/^/  /' || echo "  none"
fi
for name in libnuvsdk0 libnuvsdk-dev libnuvsdk-java nuvsdk-tools; do
  ls "$debs/${name}_"*.deb >/dev/null 2>&1 || fail "no $name package"
done
depends=$(dpkg-deb -f "$debs"/libnuvsdk0_*.deb Depends)
for dep in libssl3 libqt5core5a libqt5network5 libqt5bluetooth5; do
  grep -q "$dep" <<<"$depends" || fail "libnuvsdk0 does not depend on $dep: $depends"
done
for name in libnuvsdk-dev libnuvsdk-java nuvsdk-tools; do
  dpkg-deb -f "$debs/${name}_"*.deb Depends | grep -q 'libnuvsdk0' || fail "$name does not depend on libnuvsdk0"
done

step "packages unpacked into a scratch root"
for deb in "$debs"/*.deb; do dpkg -x "$deb" "$root"; done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=$root/usr/lib/$multiarch
for f in "$libdir/libnuvsdk.so.0" "$libdir/libnuvsdk.so" "$libdir/pkgconfig/nuvsdk.pc" "$libdir/cmake/nuvsdk/nuvsdkConfig.cmake" \
         "$root/usr/include/nuvsdk/nuvsdk.h" "$root/usr/share/java/nuvsdk.jar" "$root/usr/bin/nuvpos" \
         "$root/usr/bin/pinpad-simulator" "$root/usr/bin/gateway-simulator" "$root/usr/share/doc/libnuvsdk0/copyright"; do
  [ -e "$f" ] || fail "not in the packages: ${f#"$root"}"
done
soname=$(readelf -d "$libdir/libnuvsdk.so.0" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = libnuvsdk.so.0 ] || fail "SONAME is '$soname'"
if readelf -d "$root/usr/bin/nuvpos" | grep -Eq 'RPATH|RUNPATH'; then fail "the packaged nuvpos carries a library path"; fi

step "pkg-config file of the packages: plain /usr paths, seen through the root"
if command -v pkg-config >/dev/null; then
  [ "$(PKG_CONFIG_LIBDIR=$libdir/pkgconfig pkg-config --variable=libdir nuvsdk)" = "/usr/lib/$multiarch" ] ||
    fail "libdir is not /usr/lib/$multiarch"
  flags=$(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$libdir/pkgconfig pkg-config --cflags --libs nuvsdk | sed 's/ *$//')
  [ "$flags" = "-I$root/usr/include/nuvsdk -L$libdir -lnuvsdk" ] || fail "pkg-config gives: $flags"
fi

step "examples/cpp of the packages, built against the root alone"
cmake -S "$root/usr/share/nuvsdk/examples/cpp" -B "$work/example" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -pedantic-errors -Werror" >/dev/null
cmake --build "$work/example" >/dev/null
runpath=$(readelf -d "$work/example/sale_host" | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]/\2/p')
[ "$runpath" = "$libdir" ] || fail "the example's library path is '$runpath', not $libdir"

step "the example against the simulators of the packages (nuvpos --serve)"
app=$work/app
# The packaged nuvpos carries no library path: under /usr it needs none; here it is told.
export LD_LIBRARY_PATH=$libdir
start_sandbox "$root/usr/bin/nuvpos" "$app" "$work/serve" --scenario emv-contact
unset LD_LIBRARY_PATH
[ "$NUVSDK_APP_DIR" = "$app" ] || fail "nuvpos --serve names another folder: $NUVSDK_APP_DIR"
rc=0
env -u QT_LOGGING_RULES "$work/example/sale_host" "$NUVSDK_GATEWAY_URL" "$NUVSDK_APP_DIR" >"$work/example.out" \
  2>"$work/example.err" || rc=$?
[ "$rc" -eq 0 ] || fail "the example exited $rc: $(head -5 "$work/example.err")"
grep -q '"Status":"success"' "$work/example.out" || fail "the example printed no approved response"
grep -qx 'ReceiptAID: A0000000031010' "$work/example.out" || fail "the example printed no receipt details of the chip card"
[ ! -s "$work/example.err" ] || fail "the example wrote to stderr: $(head -3 "$work/example.err")"
stop_sandbox "$app"
echo "approved; the sandbox is gone"

step "cmake --install of the library-only build"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake --install "$build" --prefix "$work/prefix" --component tools >/dev/null
pc=$work/prefix/lib/$multiarch/pkgconfig/nuvsdk.pc
[ -e "$pc" ] || fail "no pkg-config file in the prefix"
grep -qx "prefix=$work/prefix" "$pc" || fail "the pkg-config file does not name the prefix: $(head -1 "$pc")"
[ -e "$work/prefix/share/java/nuvsdk.jar" ] || fail "no jar in the prefix"
[ -x "$work/prefix/bin/nuvpos" ] || fail "no nuvpos in the prefix"

step "building the library alone builds its jar, which the install needs"
rm -f "$build/lib/nuvsdk.jar"
cmake --build "$build" --target nuvsdk >/dev/null
[ -e "$build/lib/nuvsdk.jar" ] || fail "building --target nuvsdk did not build the jar"
cmake --install "$build" --prefix "$work/prefix-target" >/dev/null

step "the same build with -DNUVSDK_JAVA=OFF: installs without the jar or the JNI methods"
cmake -S "$source" -B "$build" -DNUVSDK_JAVA=OFF >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null
cmake --install "$build" --prefix "$work/prefix-nojava" >/dev/null
[ ! -e "$work/prefix-nojava/share/java/nuvsdk.jar" ] || fail "NUVSDK_JAVA=OFF installed a jar"
lib=$work/prefix-nojava/lib/$multiarch/libnuvsdk.so.0
[ -e "$lib" ] || fail "NUVSDK_JAVA=OFF installed no library"
if nm -D --defined-only "$lib" | grep -q ' Java_'; then fail "NUVSDK_JAVA=OFF kept the JNI methods"; fi
grep -qx 'if(OFF)' "$work/prefix-nojava/lib/$multiarch/cmake/nuvsdk/nuvsdkConfig.cmake" ||
  fail "the CMake package of a build without Java still names a jar"
rm -rf "$work"
echo "all checks passed"
