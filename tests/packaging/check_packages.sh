#!/usr/bin/env bash
# Run by ctest (see CMakeLists.txt here): the library-only build an integrator makes, and the
# Debian packages made from it, in a scratch folder. One compile serves every check:
#   1. scripts/package: a build with NUVSDK_TESTS=OFF for /usr (no Qt Test, no benchmark
#      library looked for, no test built), with Debian's hardening flags, CPack, lintian
#      (--pedantic -I) with nothing to say but what the packages' overrides explain;
#   2. each package unpacked into a scratch root of its own (dpkg -x) with only the packages
#      of this tree it depends on: its files and dependencies, the CMake package without the
#      jar, the pkg-config file, examples/cpp built against libnuvsdk-dev's root alone and run
#      against the simulators of nuvsdk-tools' root, started with nuvpos --serve;
#   3. cmake --install of the same build into a prefix, then again with -DNUVSDK_JAVA=OFF
#      (an incremental build), which leaves the jar and the JNI methods out.
#   check_packages.sh SOURCE_DIR WORK_DIR CXX JOBS
set -euo pipefail
source=$1 work=$2 cxx=$3 jobs=$4
build=$work/build
debs=$work/debs
# shellcheck source=sandbox.sh
. "$(dirname "$0")/sandbox.sh"

rm -rf "$work"
mkdir -p "$work"

step "scripts/package --help"
"$source/scripts/package" --help >"$work/help.txt" 2>&1 || fail "scripts/package --help exited $?"
grep -q '^  scripts/package \[BUILD_DIR \[OUT_DIR\]\]' "$work/help.txt" || fail "scripts/package --help: $(head -3 "$work/help.txt")"

step "scripts/package: library-only build for /usr, four packages, lintian"
# The packages' own flags, but no debug info (-g0 after Debian's flags, and none of CMake's):
# the same code as the packages ship, which lintian reads.
if ! NUVSDK_PACKAGE_JOBS=$jobs DEB_CXXFLAGS_MAINT_APPEND=-g0 DEB_CFLAGS_MAINT_APPEND=-g0 \
     NUVSDK_PACKAGE_CMAKE_ARGS="-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-DNDEBUG -DCMAKE_C_FLAGS_RELWITHDEBINFO=-DNDEBUG -DCMAKE_CXX_COMPILER=$cxx" \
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
  # Every tag it lists (errors, warnings, information, pedantic notes); the overridden ones
  # it does not list.
  tags=$(grep -E '^[EWIPX]: ' "$work/package.log" || true)
  [ -z "$tags" ] || fail "lintian --pedantic -I lists: $tags"
  echo "lintian --pedantic -I: nothing beyond the overrides"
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
# The pinpad simulator makes its certificates with the openssl command.
dpkg-deb -f "$debs"/nuvsdk-tools_*.deb Depends | grep -Eq '(^|, )openssl($|,| )' || fail "nuvsdk-tools does not depend on openssl"
dpkg-deb -I "$debs"/libnuvsdk0_*.deb symbols >"$work/symbols" 2>/dev/null || fail "libnuvsdk0 has no symbols file"
grep -q '^ createNUVManager@Base ' "$work/symbols" || fail "libnuvsdk0's symbols file does not list createNUVManager"

# root_of PACKAGE: a scratch root with PACKAGE and the packages of this tree it depends on
# (by its Depends field), and nothing else of ours.
root_of() {
  local name=$1 dir=$work/root-$1 dep
  rm -rf "$dir"
  dpkg -x "$debs/${name}_"*.deb "$dir"
  for dep in $(dpkg-deb -f "$debs/${name}_"*.deb Depends | tr ',' '\n' | sed -n 's/^ *\(libnuvsdk[^ ]*\|nuvsdk[^ ]*\).*/\1/p'); do
    dpkg -x "$debs/${dep}_"*.deb "$dir"
  done
  echo "$dir"
}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

step "each package in a root of its own, with only its own dependencies"
for name in libnuvsdk0 libnuvsdk-dev libnuvsdk-java nuvsdk-tools; do
  r=$(root_of "$name")
  case $name in
    libnuvsdk0) expect="usr/lib/$multiarch/libnuvsdk.so.0 usr/share/doc/libnuvsdk0/copyright" ;;
    libnuvsdk-dev) expect="usr/lib/$multiarch/libnuvsdk.so usr/lib/$multiarch/pkgconfig/nuvsdk.pc usr/lib/$multiarch/cmake/nuvsdk/nuvsdkConfig.cmake usr/include/nuvsdk/nuvsdk.h" ;;
    libnuvsdk-java) expect="usr/share/java/nuvsdk.jar usr/lib/$multiarch/libnuvsdk.so.0" ;;
    nuvsdk-tools) expect="usr/bin/nuvpos usr/bin/pinpad-simulator usr/bin/gateway-simulator usr/lib/$multiarch/libnuvsdk.so.0" ;;
  esac
  for f in $expect; do [ -e "$r/$f" ] || fail "$name's root lacks $f"; done
  # Every library its binaries need is found: in the root, or on the system.
  for elf in $(find "$r/usr/bin" "$r/usr/lib" -type f \( -perm -u+x -o -name '*.so*' \) 2>/dev/null); do
    if LD_LIBRARY_PATH=$r/usr/lib/$multiarch ldd "$elf" | grep -q 'not found'; then
      fail "$name: ${elf#"$r"} needs a library that is not there: $(LD_LIBRARY_PATH=$r/usr/lib/$multiarch ldd "$elf" | grep 'not found')"
    fi
  done
done
[ ! -e "$work/root-libnuvsdk-dev/usr/share/java" ] || fail "libnuvsdk-dev's root holds the jar"
root=$work/root-libnuvsdk-dev
libdir=$root/usr/lib/$multiarch
soname=$(readelf -d "$libdir/libnuvsdk.so.0" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = libnuvsdk.so.0 ] || fail "SONAME is '$soname'"
readelf -d "$libdir/libnuvsdk.so.0" | grep -q 'BIND_NOW' || fail "the packaged library is not bound at start (-z now)"
readelf -l "$libdir/libnuvsdk.so.0" | grep -q 'GNU_RELRO' || fail "the packaged library has no read-only relocations (-z relro)"
nm -D --undefined-only "$libdir/libnuvsdk.so.0" | grep -q '__[a-z]*_chk' || fail "the packaged library calls no fortified function"
if readelf -d "$work/root-nuvsdk-tools/usr/bin/nuvpos" | grep -Eq 'RPATH|RUNPATH'; then fail "the packaged nuvpos carries a library path"; fi

step "the CMake package of libnuvsdk-dev without the jar, and with it"
# find_package(nuvsdk) finds the C++ part alone; the component Java only with the jar.
mkdir -p "$work/find"
cat >"$work/find/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.21)
project(find_nuvsdk CXX)
find_package(nuvsdk REQUIRED)
find_package(nuvsdk QUIET COMPONENTS Java)
set(java 0)
if(nuvsdk_FOUND)
  set(java 1)
endif()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/found.txt CONTENT "target $<TARGET_EXISTS:nuvsdk::nuvsdk>\njava ${java}\njar ${nuvsdk_JAR}\n")
CMAKE
find_in() {
  rm -rf "$work/find/build"
  cmake -S "$work/find" -B "$work/find/build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$1/usr" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF >"$work/find.log" 2>&1 ||
    fail "find_package(nuvsdk) against $1: $(grep -m3 -iE 'error|not exist' "$work/find.log")"
  cat "$work/find/build/found.txt"
}
found=$(find_in "$root")
grep -qx 'target 1' <<<"$found" || fail "no nuvsdk::nuvsdk without the jar: $found"
grep -qx 'java 0' <<<"$found" || fail "the component Java is found without the jar: $found"
grep -qx 'jar ' <<<"$found" || fail "nuvsdk_JAR is set without the jar: $found"
both=$work/root-dev-and-java
rm -rf "$both"
for name in libnuvsdk0 libnuvsdk-dev libnuvsdk-java; do dpkg -x "$debs/${name}_"*.deb "$both"; done
found=$(find_in "$both")
grep -qx 'java 1' <<<"$found" || fail "the component Java is not found with the jar: $found"
grep -qx "jar $both/usr/share/java/nuvsdk.jar" <<<"$found" || fail "nuvsdk_JAR with the jar: $found"

step "pkg-config file of the packages: plain /usr paths, seen through the root"
if command -v pkg-config >/dev/null; then
  [ "$(PKG_CONFIG_LIBDIR=$libdir/pkgconfig pkg-config --variable=libdir nuvsdk)" = "/usr/lib/$multiarch" ] ||
    fail "libdir is not /usr/lib/$multiarch"
  flags=$(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$libdir/pkgconfig pkg-config --cflags --libs nuvsdk | sed 's/ *$//')
  [ "$flags" = "-I$root/usr/include/nuvsdk -L$libdir -lnuvsdk" ] || fail "pkg-config gives: $flags"
fi

step "examples/cpp of libnuvsdk-dev, built against its root alone"
cmake -S "$root/usr/share/nuvsdk/examples/cpp" -B "$work/example" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -pedantic-errors -Werror" >/dev/null
cmake --build "$work/example" >/dev/null
runpath=$(readelf -d "$work/example/sale_host" | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]/\2/p')
[ "$runpath" = "$libdir" ] || fail "the example's library path is '$runpath', not $libdir"

step "the example against the simulators of nuvsdk-tools (nuvpos --serve)"
app=$work/app
tools=$work/root-nuvsdk-tools
# The packaged nuvpos carries no library path: under /usr it needs none; here it is told.
export LD_LIBRARY_PATH=$tools/usr/lib/$multiarch
start_sandbox "$tools/usr/bin/nuvpos" "$app" "$work/serve" --scenario emv-contact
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
