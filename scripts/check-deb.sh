#!/usr/bin/env bash
# Builds the Debian packages the way docs/install.md tells a packager to and
# checks them: lintian reports no error on any of them, each package holds
# its own files and nothing else, the binaries are stripped and their debug
# symbols are in the -dbgsym packages, the libraries have their SONAMEs and
# no RPATH, the dependencies and the ldconfig trigger are there, and from the
# unpacked packages the example builds with find_package and mspudp runs a
# demo. The runtime and -dev packages are Multi-Arch: same, and -dev holds
# the API pages of the public headers (Doxygen, once per build directory).
# Nothing is installed into the machine.
# The runtime package's symbols file is made from the template
# cmake/debian/libzor-conf-rozivizaz.symbols, and the packaged libraries must
# export exactly what it lists (dpkg-gensymbols -c4). ZOR_UPDATE_SYMBOLS=1
# (what scripts/update-symbols.sh sets) first writes the template anew from
# the built libraries, keeping the version of each symbol it already lists.
# The build directory (default build/deb) is kept and reused, so a second run
# only packages; ZOR_DEB_BUILD names another one. ZOR_JOBS caps the build's
# parallel jobs (default: every core).
# Runs from any directory, as root or not: bash scripts/check-deb.sh
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ZOR_DEB_BUILD:-$src/build/deb}
work=$(mktemp -d "${TMPDIR:-/tmp}/zor-check-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
jobs=${ZOR_JOBS:-$(nproc)}
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
libs=(zor_conf_vazerir zor_conf_vedave zor_conf_rozivizaz)
dissector=$src/tools/wireshark/mspudp.lua
symbols_template=$src/cmake/debian/libzor-conf-rozivizaz.symbols

step() { echo "=== [${SECONDS}s] $* ==="; }
fail() { echo "check-deb: FAIL: $*" >&2; exit 1; }
soname() { readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'; }
runpath() { readelf -d "$1" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p'; }
build_id() { readelf -n "$1" | sed -n 's/.*Build ID: *//p'; }

step "configure and build $build (RelWithDebInfo, prefix /usr, Debian's build flags)"
# Debian's hardening and optimisation flags, as a package build gets them.
flags=()
if command -v dpkg-buildflags >/dev/null; then
  flags=("-DCMAKE_C_FLAGS=$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
         "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
         "-DCMAKE_SHARED_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)"
         "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)")
fi
if [ -f "$build/CMakeCache.txt" ]; then generator=(); fi
cmake -S "$src" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
      -DZOR_BUILD_TESTS=OFF -DZOR_BUILD_BENCHMARKS=OFF -DZOR_BUILD_EXAMPLES=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
      "${flags[@]}" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure"; }
# Only what the packages hold (cpack then builds nothing more): the time CI
# spends here stays that of the libraries and mspudp.
cmake --build "$build" -j "$jobs" --target zor_conf_rozivizaz mspudp zor_packaged_docs >"$work/build.log" 2>&1 ||
  { tail -50 "$work/build.log"; fail "build"; }
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache_value CMAKE_PROJECT_VERSION)
[[ $version =~ ^([0-9]+)\.([0-9]+)\.[0-9]+$ ]] || fail "project version '$version'"
if [ "${BASH_REMATCH[1]}" = 0 ]; then soversion=${BASH_REMATCH[1]}.${BASH_REMATCH[2]}; else soversion=${BASH_REMATCH[1]}; fi
debversion=$version-1
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
libdir=usr/lib/$multiarch
runtime=libzor-conf-rozivizaz$soversion
dev=libzor-conf-rozivizaz-dev

# The symbols template from what the libraries export: dpkg-gensymbols
# matches them against the template (so listed symbols keep their version
# and new ones get this one), and its mangled C++ names become (c++)
# patterns of their demangled form, as Debian's C++ library packages write
# them (one line for the constructors and destructors that demangle alike);
# the package name becomes #PACKAGE#, so the SONAME decides it. A listed
# symbol that is no longer exported is dropped: dpkg-gensymbols would keep
# one of the version being built, as if it had come and gone within it.
write_symbols_template() {  # output library-files...
  local out=$1 args=() lib
  shift
  for lib in "$@"; do args+=("-e$lib"); done
  dpkg-gensymbols -q -c0 -p"$runtime" -v"$version" -P"$work/gensymbols" -O"$work/symbols.exported" "${args[@]}"
  if [ -f "$symbols_template" ]; then args+=("-I$symbols_template"); fi
  dpkg-gensymbols -q -c0 -p"$runtime" -v"$version" -P"$work/gensymbols" -O"$work/symbols.new" "${args[@]}"
  {
    echo "# The symbols of the runtime package's libraries, each with the first"
    echo "# version that exported it. Written by scripts/update-symbols.sh from a"
    echo "# package build on amd64 (C++ names that take size_t or long differ"
    echo "# elsewhere); scripts/check-deb.sh fails when the libraries differ."
    awk -v dev="$dev" '
      FNR == NR { if (/^ /) exported[$1] = 1; next }
      /^[^ *#]/ { $2 = "#PACKAGE#"; print; print "* Build-Depends-Package: " dev; next }
      /^\*/ || (/^ / && !($1 in exported)) { next }
      /^ _Z/ { sub(/^ /, ""); name = $1; $1 = ""; printf " (c++)\"%s\"%s\n", name, $0; next }
      { print }' "$work/symbols.exported" "$work/symbols.new" | c++filt | awk '!/^ / || !seen[$0]++'
  } >"$out"
}
if [ "${ZOR_UPDATE_SYMBOLS:-0}" = 1 ]; then
  [ "$(cache_value ZOR_NET_FAULT_SEAM)" = OFF ] || fail "$build has the fault seam: its symbols are not the package's"
  step "write ${symbols_template#"$src"/} from the built libraries"
  write_symbols_template "$symbols_template" "$build/host/vazerir/libzor_conf_vazerir.so.$version" \
    "$build/host/vedave/libzor_conf_vedave.so.$version" "$build/src/libzor_conf_rozivizaz.so.$version"
  git -C "$src" diff --stat -- "$symbols_template" 2>/dev/null || true
fi
cmake --build "$build" -j "$jobs" --target zor_deb_symbols >>"$work/build.log" 2>&1 ||
  { tail -50 "$work/build.log"; fail "build of the symbols file"; }

step "cpack -G DEB"
(cd "$work" && cpack -G DEB -B "$work/debs" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack"; }
expected_packages="${dev}_${debversion}_$arch.deb
${runtime}-dbgsym_${debversion}_$arch.ddeb
${runtime}_${debversion}_$arch.deb
mspudp-dbgsym_${debversion}_$arch.ddeb
mspudp_${debversion}_$arch.deb"
got=$(cd "$work/debs" && ls -1 ./*.deb ./*.ddeb | sed 's|^\./||' | sort)
[ "$got" = "$(sort <<<"$expected_packages")" ] || fail "cpack made other packages than expected: $got"
deb() { echo "$work/debs/$1_${debversion}_$arch.${2:-deb}"; }

step "lintian"
(cd "$work/debs" && lintian --fail-on error ./*.deb ./*.ddeb 2>&1) ||
  fail "lintian reports errors"

step "contents of each package"
doc_files() { for f in copyright changelog.Debian.gz changelog.gz; do echo "usr/share/doc/$1/$f"; done; }
expected_runtime() {
  for lib in "${libs[@]}"; do echo "$libdir/lib$lib.so.$soversion"; echo "$libdir/lib$lib.so.$version"; done
  doc_files "$runtime"
}
expected_dev() {
  local h lib f
  for h in "$src"/include/*.h; do echo "usr/include/zor_conf_rozivizaz/${h##*/}"; done
  echo usr/include/zor_conf_rozivizaz/mspudp_version.h
  for lib in vazerir vedave; do
    for h in "$src/host/$lib/include/$lib"/*.h; do echo "usr/include/zor_conf_rozivizaz/$lib/${h##*/}"; done
  done
  for lib in "${libs[@]}"; do echo "$libdir/lib$lib.so"; echo "$libdir/pkgconfig/$lib.pc"; done
  for f in Config ConfigVersion Targets Targets-relwithdebinfo; do
    echo "$libdir/cmake/zor_conf_rozivizaz/zor_conf_rozivizaz$f.cmake"
  done
  doc_files "$dev"
  # The API documentation, as Doxygen made it in the build, and its doc-base entry.
  (cd "$build/docs/api_package/html" && find . -type f -printf "usr/share/doc/$dev/html/%P\n")
  echo "usr/share/doc-base/$dev"
}
expected_tools() {
  echo usr/bin/mspudp
  echo usr/share/man/man1/mspudp.1.gz
  if [ -f "$dissector" ]; then echo "$libdir/wireshark/plugins/mspudp.lua"; fi
  doc_files mspudp
}
# dpkg-deb -c: "mode owner size date time ./path" or "... ./path -> target".
files_of() { dpkg-deb -c "$1" | awk '$6 !~ /\/$/ {sub(/^\.\//, "", $6); print $6}' | sort; }
expect_contents() {  # package-file expected-listing
  if ! diff -u <(sort <<<"$2") <(files_of "$1") >"$work/manifest.diff"; then
    cat "$work/manifest.diff" >&2
    fail "${1##*/} holds other files than expected (- missing, + unexpected)"
  fi
}
[ -f "$build/docs/api_package/html/mspudp_8h.html" ] || fail "the build made no API page of mspudp.h"
expect_contents "$(deb "$runtime")" "$(expected_runtime)"
expect_contents "$(deb "$dev")" "$(expected_dev)"
expect_contents "$(deb mspudp)" "$(expected_tools)"
runtime_listing=$(dpkg-deb -c "$(deb "$runtime")")
dev_listing=$(dpkg-deb -c "$(deb "$dev")")
for lib in "${libs[@]}"; do
  grep -Fq "./$libdir/lib$lib.so.$soversion -> lib$lib.so.$version" <<<"$runtime_listing" ||
    fail "the runtime package lacks the link lib$lib.so.$soversion"
  grep -Fq "./$libdir/lib$lib.so -> lib$lib.so.$soversion" <<<"$dev_listing" ||
    fail "the -dev package lacks the link lib$lib.so"
done

step "control data: dependencies, shlibs and symbols files, the ldconfig trigger"
field() { dpkg-deb -f "$1" "$2"; }
has_dep() {  # package-file dependency
  grep -Eq "(^|, )$2( |,|$)" <<<"$(field "$1" Depends)" || fail "${1##*/}: Depends lacks $2: $(field "$1" Depends)"
}
for dep in libc6 libssl3 libuv1; do has_dep "$(deb "$runtime")" $dep; done
has_dep "$(deb "$dev")" "$runtime \(= $debversion\)"
has_dep "$(deb mspudp)" "$runtime \(= $debversion\)"
has_dep "$(deb "$runtime"-dbgsym ddeb)" "$runtime \(= $debversion\)"
has_dep "$(deb mspudp-dbgsym ddeb)" "mspudp \(= $debversion\)"
control() { dpkg-deb --ctrl-tarfile "$1" | tar -xO "./$2"; }
shlibs=$(control "$(deb "$runtime")" shlibs)
for lib in "${libs[@]}"; do
  grep -q "^lib$lib $soversion $runtime (>= $debversion)" <<<"$shlibs" ||
    fail "no shlibs entry for lib$lib $soversion"
done
[ "$(control "$(deb "$runtime")" triggers)" = "activate-noawait ldconfig" ] || fail "the runtime package has no ldconfig trigger"
control "$(deb "$runtime")" symbols >"$work/symbols.packaged" || fail "the runtime package has no symbols file"
# Multi-Arch: same, as Debian's library packages; mspudp, a program, is not.
for pkg in "$runtime" "$dev" "$runtime-dbgsym ddeb" mspudp; do
  read -r name ext <<<"$pkg"
  got=$(field "$(deb "$name" "$ext")" Multi-Arch)
  case $name in mspudp) want=no ;; *) want=same ;; esac
  [ "$got" = "$want" ] || fail "$name: Multi-Arch '$got', expected '$want'"
done
contact=$(field "$(deb "$runtime")" Maintainer)
[ "$contact" = "$(cache_value ZOR_PACKAGE_CONTACT)" ] || fail "Maintainer '$contact'"

step "unpacked: stripped binaries, their debug symbols, SONAMEs without RPATH, the symbols, no fault seam"
root=$work/root
for f in "$work"/debs/*.deb "$work"/debs/*.ddeb; do dpkg-deb -x "$f" "$root"; done
elves=("$root/usr/bin/mspudp")
for lib in "${libs[@]}"; do elves+=("$root/$libdir/lib$lib.so.$version"); done
for elf in "${elves[@]}"; do
  sections=$(readelf -S "$elf")
  ! grep -Eq '\.(symtab|debug_info)' <<<"$sections" || fail "$elf is not stripped"
  [ -z "$(runpath "$elf")" ] || fail "$elf has the RPATH/RUNPATH $(runpath "$elf")"
  id=$(build_id "$elf")
  dbg=$root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  [ -f "$dbg" ] && grep -q '\.debug_info' <<<"$(readelf -S "$dbg" 2>/dev/null)" || fail "no debug symbols for $elf (build id $id)"
done
for lib in "${libs[@]}"; do
  [ "$(soname "$root/$libdir/lib$lib.so.$version")" = "lib$lib.so.$soversion" ] || fail "lib$lib: SONAME"
done
# The packaged libraries export exactly what the symbols template lists (no
# symbol new, none lost, no library new or lost), and the package's symbols
# file is the one made from them.
symbol_args=()
for lib in "${libs[@]}"; do symbol_args+=("-e$root/$libdir/lib$lib.so.$version"); done
dpkg-gensymbols -c4 -p"$runtime" -v"$version" -P"$root" -I"$symbols_template" -O"$work/symbols.expected" \
  "${symbol_args[@]}" >"$work/symbols.diff" 2>&1 || {
  cat "$work/symbols.diff" >&2
  fail "the libraries export other symbols than ${symbols_template#"$src"/} lists (- lost, + new): if meant, bash scripts/update-symbols.sh writes it anew"
}
# dpkg-gensymbols lets a symbol of the version being built go missing
# unreported: the template must also be the very one that the libraries give.
write_symbols_template "$work/symbols.template" "${symbol_args[@]#-e}"
diff -u "$symbols_template" "$work/symbols.template" >&2 ||
  fail "${symbols_template#"$src"/} is not what the libraries give (- listed, + theirs): if meant, bash scripts/update-symbols.sh writes it anew"
diff -u "$work/symbols.expected" "$work/symbols.packaged" >&2 ||
  fail "the runtime package's symbols file is not the one its libraries give"
# A program built against the packages depends on the runtime package
# through the symbols file: from the version that had each symbol it uses,
# where the shlibs file would ask for this very Debian revision.
mkdir -p "$root/DEBIAN" "$work/shlibdeps/debian"
cp "$work/symbols.packaged" "$root/DEBIAN/symbols"
: >"$work/shlibdeps/debian/control"
depends=$(cd "$work/shlibdeps" && dpkg-shlibdeps -O -S"$root" -l"$root/$libdir" "$root/usr/bin/mspudp" 2>&1) ||
  fail "dpkg-shlibdeps on mspudp: $depends"
grep -Fq "$runtime (>= $version)," <<<"$depends," || fail "mspudp would depend on: $depends"
rm -r "$root/DEBIAN"
# A Multi-Arch: same package's files outside its architecture's libdir are
# shared by every architecture installed, so they must be the same bytes on
# each: nothing there names the architecture or the build, and the API pages
# carry no time stamp.
mapfile -t shared < <(cd "$root" &&
  find usr/include "usr/share/doc/$runtime" "usr/share/doc/$dev" "usr/share/doc-base/$dev" -type f)
arch_bound=$(cd "$root" && { grep -lE "$multiarch|$arch|x86_64|$build|$src" "${shared[@]}" || true; })
[ -z "$arch_bound" ] || fail "Multi-Arch: same files that name the architecture or the build: $arch_bound"
! grep -rlq "Generated on" "$root/usr/share/doc/$dev/html" || fail "the API pages carry a time stamp"
# Packages are built without tests, so without the network's fault seam.
[ ! -e "$root/usr/include/zor_conf_rozivizaz/vedave/mc_net_fault.h" ] || fail "the -dev package holds the fault seam's header"
seam=$(nm -D -C --defined-only "$root/$libdir/libzor_conf_vedave.so.$version" |
       grep -E 'mcnet_set_fault_seam|mcnet_raise_readable|IMC_Net_Fault_Seam' || true)
[ -z "$seam" ] || fail "the packaged libzor_conf_vedave exports the fault seam: $seam"
if [ -f "$dissector" ] && command -v tshark >/dev/null; then
  lua_dir=$(tshark -G folders 2>/dev/null | awk -F'\t+' '/^Global Lua Plugins:/ {print $2}')
  [ "$lua_dir" = "/$libdir/wireshark/plugins" ] || fail "Wireshark loads global Lua plugins from '$lua_dir'"
fi
man_warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/mspudp.1.gz" 2>&1 >/dev/null || true)
[ -z "$man_warnings" ] || fail "the man page: $man_warnings"

step "from the unpacked packages: the example with find_package, mspudp demo"
cmake -S "$src/tests/install" -B "$work/consumer" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$root/usr" -DZOR_EXAMPLE_SOURCE="$src/examples/minimal_client.cpp" \
      -DZOR_EXPECTED_VERSION="$version" >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "consumer configure"; }
cmake --build "$work/consumer" -j "$jobs" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "consumer build"; }
LD_LIBRARY_PATH=$root/$libdir "$work/consumer/minimal_client" >"$work/client.log" 2>&1 ||
  { cat "$work/client.log"; fail "minimal_client against the packages"; }
[ "$(LD_LIBRARY_PATH=$root/$libdir "$root/usr/bin/mspudp" --version)" = "$version" ] || fail "mspudp --version"
LD_LIBRARY_PATH=$root/$libdir "$root/usr/bin/mspudp" demo --users 3 --packets 50 --quiet >"$work/demo.log" 2>&1 ||
  { cat "$work/demo.log"; fail "the packaged mspudp demo failed"; }

step "PASS: $(cd "$work/debs" && echo ./*.deb ./*.ddeb | sed 's|\./||g')"
