#!/usr/bin/env bash
# Proves the installed package usable the way its users use it. A release
# build (tests off) is installed into a scratch prefix; the example is built
# against that prefix with find_package and with pkg-config, and run; the
# library alone builds without the test, benchmark and tool dependencies, and
# the example builds and runs with the source tree inside its project
# (add_subdirectory, FetchContent); the installed mspudp runs from the prefix.
# The Debian packages are checked by scripts/check-deb.sh.
# Exits non-zero at the first failure and removes everything it made.
# Runs from any directory, as root or not: bash scripts/check-install.sh
# (ZOR_CHECK_KEEP=1 keeps the scratch directory for a look afterwards).
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zor-check-install.XXXXXX")
if [ "${ZOR_CHECK_KEEP:-0}" = 1 ]; then
  trap 'echo "check-install: kept $work"' EXIT
else
  trap 'rm -rf "$work"' EXIT
fi
build=$work/build
prefix=$work/prefix
jobs=${ZOR_CHECK_JOBS:-$(nproc)}  # ZOR_CHECK_JOBS=4 on a shared machine
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
libs=(zor_conf_vazerir zor_conf_vedave zor_conf_rozivizaz)
dissector=$src/tools/wireshark/mspudp.lua
# A small demo (it fails unless every user binds and every packet reaches
# every other member); its summary is shown only when it fails.
run_demo() {  # label mspudp [env...]
  local label=$1 mspudp=$2
  shift 2
  env "$@" "$mspudp" demo --users 3 --packets 50 --quiet >"$work/demo.log" 2>&1 ||
    { cat "$work/demo.log"; fail "$label mspudp demo failed"; }
  grep -E '^ +(delivered|result) ' "$work/demo.log"
}

step() { echo "=== [${SECONDS}s] $* ==="; }
fail() { echo "check-install: FAIL: $*" >&2; exit 1; }
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

# The SONAME and RUNPATH of an ELF file (empty when it has none).
soname() { readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'; }
runpath() { readelf -d "$1" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p'; }
expect_elf() {  # file soname-or-empty runpath-or-empty
  local got
  got=$(soname "$1"); [ "$got" = "$2" ] || fail "$1: SONAME '$got', expected '$2'"
  got=$(runpath "$1"); [ "$got" = "$3" ] || fail "$1: RPATH/RUNPATH '$got', expected '$3'"
}

# Everything an install must hold, relative to its prefix, and nothing else:
# a test, example or benchmark binary that gets installed shows up here.
expected_files() {  # libdir
  local libdir=$1 lib h
  echo bin/mspudp
  echo share/man/man1/mspudp.1.gz
  echo share/doc/zor_conf_rozivizaz/LICENSE
  echo share/doc/zor_conf_rozivizaz/CHANGELOG.md
  for h in "$src"/include/*.h; do echo "include/zor_conf_rozivizaz/${h##*/}"; done
  echo include/zor_conf_rozivizaz/mspudp_version.h
  for lib in vazerir vedave; do
    for h in "$src/host/$lib/include/$lib"/*.h; do echo "include/zor_conf_rozivizaz/$lib/${h##*/}"; done
  done
  for lib in "${libs[@]}"; do
    echo "$libdir/lib$lib.so"
    echo "$libdir/lib$lib.so.$soversion"
    echo "$libdir/lib$lib.so.$version"
    echo "$libdir/pkgconfig/$lib.pc"
  done
  for f in Config ConfigVersion Targets Targets-release; do
    echo "$libdir/cmake/zor_conf_rozivizaz/zor_conf_rozivizaz$f.cmake"
  done
  if [ -f "$dissector" ]; then echo "$libdir/wireshark/plugins/mspudp.lua"; fi
}
expect_files() {  # what listing actual expected
  if ! diff -u <(sort <<<"$3") <(sort <<<"$2") >"$work/manifest.diff"; then
    cat "$work/manifest.diff" >&2
    fail "$1 holds other files than expected (- missing, + unexpected)"
  fi
}

step "configure a release build, tests off, for the prefix $prefix"
cmake -S "$src" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DZOR_BUILD_TESTS=OFF \
      -DCMAKE_INSTALL_PREFIX="$prefix" >"$work/configure.log" || { cat "$work/configure.log"; fail "configure"; }
version=$(cache_value CMAKE_PROJECT_VERSION)
[[ $version =~ ^([0-9]+)\.([0-9]+)\.[0-9]+$ ]] || fail "project version '$version'"
# While at 0.x every minor release may break the ABI: the SONAME holds major.minor.
if [ "${BASH_REMATCH[1]}" = 0 ]; then soversion=${BASH_REMATCH[1]}.${BASH_REMATCH[2]}; else soversion=${BASH_REMATCH[1]}; fi
libdir=$(cache_value CMAKE_INSTALL_LIBDIR)

step "build"
cmake --build "$build" -j "$jobs" >"$work/build.log" || { tail -50 "$work/build.log"; fail "build"; }

step "install"
cmake --install "$build" >/dev/null
expect_files "the prefix" "$(cd "$prefix" && find . \( -type f -o -type l \) -printf '%P\n')" "$(expected_files "$libdir")"
for lib in "${libs[@]}"; do
  so=$prefix/$libdir/lib$lib.so
  [ "$(readlink "$so")" = "lib$lib.so.$soversion" ] || fail "$so links to '$(readlink "$so")'"
  [ "$(readlink "$so.$soversion")" = "lib$lib.so.$version" ] || fail "$so.$soversion links to '$(readlink "$so.$soversion")'"
  expect_elf "$so.$version" "lib$lib.so.$soversion" "\$ORIGIN"
done
expect_elf "$prefix/bin/mspudp" "" "\$ORIGIN/../$libdir"
# Built without tests, the network library has no fault seam: neither its
# header nor a way to install one.
[ ! -e "$prefix/include/zor_conf_rozivizaz/vedave/mc_net_fault.h" ] || fail "the fault seam's header is installed"
seam=$(nm -D -C --defined-only "$prefix/$libdir/libzor_conf_vedave.so.$version" |
       grep -E 'mcnet_set_fault_seam|mcnet_raise_readable|IMC_Net_Fault_Seam' || true)
[ -z "$seam" ] || fail "the installed libzor_conf_vedave exports the fault seam: $seam"

step "consumer (a): find_package with CMAKE_PREFIX_PATH"
cmake -S "$src/tests/install" -B "$work/consumer-cmake" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
      -DZOR_CONSUME=package -DCMAKE_PREFIX_PATH="$prefix" -DZOR_EXAMPLE_SOURCE="$src/examples/minimal_client.cpp" \
      -DZOR_EXPECTED_VERSION="$version" >"$work/consumer.log" || { cat "$work/consumer.log"; fail "consumer configure"; }
found_dir=$(sed -n 's/^zor_conf_rozivizaz_DIR:[A-Z]*=//p' "$work/consumer-cmake/CMakeCache.txt")
[ "$found_dir" = "$prefix/$libdir/cmake/zor_conf_rozivizaz" ] || fail "consumer found the package in '$found_dir'"
cmake --build "$work/consumer-cmake" -j "$jobs" >"$work/consumer.log" || { cat "$work/consumer.log"; fail "consumer build"; }
env -u LD_LIBRARY_PATH "$work/consumer-cmake/minimal_client" || fail "minimal_client (find_package) exited $?"

step "consumer (b): pkg-config with PKG_CONFIG_PATH"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
for lib in "${libs[@]}"; do
  pkg-config --validate "$lib" || fail "$lib.pc does not validate"
  [ "$(pkg-config --modversion "$lib")" = "$version" ] || fail "$lib.pc has version $(pkg-config --modversion "$lib")"
done
# shellcheck disable=SC2046  # the flags are meant to split into words
"${CXX:-c++}" -std=c++17 -o "$work/minimal_client_pc" "$src/examples/minimal_client.cpp" \
  $(pkg-config --cflags --libs zor_conf_rozivizaz) || fail "minimal_client does not build with pkg-config"
unset PKG_CONFIG_PATH
LD_LIBRARY_PATH=$prefix/$libdir "$work/minimal_client_pc" || fail "minimal_client (pkg-config) exited $?"

# The library alone, on a machine without what only the tests, benchmarks and
# tools need: each of those packages is made unfindable.
no_extras=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
           -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON -DCMAKE_DISABLE_FIND_PACKAGE_Doxygen=ON)
step "the library alone: tests, benchmarks, tools and examples off, without GoogleTest, Benchmark, CLI11"
cmake -S "$src" -B "$work/libonly" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DZOR_BUILD_TESTS=OFF \
      -DZOR_BUILD_BENCHMARKS=OFF -DZOR_BUILD_TOOLS=OFF -DZOR_BUILD_EXAMPLES=OFF "${no_extras[@]}" \
      >"$work/libonly.log" 2>&1 || { cat "$work/libonly.log"; fail "library-only configure"; }
cmake --build "$work/libonly" -j "$jobs" >"$work/libonly.log" || { tail -50 "$work/libonly.log"; fail "library-only build"; }
for lib in "${libs[@]}"; do
  [ -n "$(find "$work/libonly" -name "lib$lib.so.$version")" ] || fail "the library-only build made no lib$lib.so.$version"
done
rm -rf "$work/libonly"

# The source tree inside another project, by its defaults: the libraries
# alone are built (the consumer fails to configure if a test, tool, example
# or benchmark target appears), and none of the packages above is looked for.
# Nothing of the library's is installed or packaged.
for how in subdirectory fetchcontent; do
  step "consumer ($how): the source tree inside the project, by its defaults"
  dir=$work/consumer-$how
  cmake -S "$src/tests/install" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DZOR_CONSUME="$how" \
        -DZOR_SOURCE_DIR="$src" -DZOR_EXAMPLE_SOURCE="$src/examples/minimal_client.cpp" "${no_extras[@]}" \
        >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "$how consumer configure"; }
  cmake --build "$dir" -j "$jobs" >"$work/consumer.log" || { cat "$work/consumer.log"; fail "$how consumer build"; }
  env -u LD_LIBRARY_PATH "$dir/minimal_client" >"$work/consumer.log" 2>&1 ||
    { cat "$work/consumer.log"; fail "minimal_client ($how) exited $?"; }
  [ -z "$(find "$dir" -name 'CPack*Config.cmake')" ] || fail "$how consumer: the library set up CPack"
  cmake --install "$dir" --prefix "$work/consumer-prefix" >/dev/null
  installed=$(find "$work/consumer-prefix" \( -type f -o -type l \) 2>/dev/null || true)
  [ -z "$installed" ] || fail "$how consumer: the library installed files: $installed"
  rm -rf "$dir" "$work/consumer-prefix"
done

step "installed mspudp, run from the prefix"
unresolved=$(env -u LD_LIBRARY_PATH ldd "$prefix/bin/mspudp" | grep libzor_ | grep -v "=> $prefix/" || true)
[ -z "$unresolved" ] || fail "mspudp finds its libraries elsewhere: $unresolved"
run_demo installed "$prefix/bin/mspudp" -u LD_LIBRARY_PATH

step "PASS: install, the four consumers, the library alone and installed mspudp checked"
