#!/usr/bin/env bash
# Proves the Windows ZIPs usable the way their users use them. Builds the
# windows-<arch>-package preset (tests off, so that nothing the tests need is
# in the DLLs), makes the two ZIPs with cpack (the main one, its binaries
# stripped, and -debug, their debug information), then checks from the
# unpacked folder alone:
# - bin/ holds our three DLLs, mspudp.exe, OpenSSL's and libuv's DLLs and
#   nothing else, and no binary imports a GCC runtime DLL (each links it in);
# - each binary is stripped and names its bin/<file>.debug of the -debug ZIP
#   in .gnu_debuglink, through which addr2line finds its source lines;
# - the license texts of everything the ZIP carries from outside the project;
# - the exports: zor_conf_rozivizaz.dll exports exactly the names of
#   cmake/exports/zor_conf_rozivizaz.dll.txt and the mspudp_* functions of
#   include/mspudp.h, and zor_conf_rozivizaz.lib (MSVC) imports the same; the
#   host DLLs export their own names only, and not the network test seam;
# - the example, built against the package with find_package, and
#   `mspudp demo` run under wine with nothing on WINEPATH, so that every DLL
#   they load must come from the package itself;
# - the MSVC-ABI test: a C program built by clang for the MSVC ABI on the
#   package's headers, linked by lld-link against zor_conf_rozivizaz.lib with
#   no C runtime, run under wine from a folder that holds only bin/, against
#   `mspudp.exe server` started from that folder.
# Usage: bash scripts/check-windows-package.sh x86|x64   (ZOR_JOBS: build jobs)
set -euo pipefail

arch=${1:?usage: check-windows-package.sh x86|x64}
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
case $arch in
  x86) triple=i686-w64-mingw32 msvc_target=i686-pc-windows-msvc dlltool_machine=i386 ;;
  x64) triple=x86_64-w64-mingw32 msvc_target=x86_64-pc-windows-msvc dlltool_machine=i386:x86-64 ;;
  *) echo "unknown architecture $arch" >&2; exit 2 ;;
esac
# The C program of the MSVC-ABI test: its sources, built with
# tests/c/msvc/nocrt.c, whose entry point calls its main(), which asks kernel32
# for the command line (tests/c/c_main.c). It is
# run as: <program> 127.0.0.1 <server port>.
msvc_test_sources=(tests/c/c_interface_test.c tests/c/c_platform_win32.c tests/c/c_main.c)

preset=windows-$arch-package
build=$src/build/$preset
jobs=${ZOR_JOBS:-$(nproc)}
work=$(mktemp -d "${TMPDIR:-/tmp}/zor-check-windows.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "check-windows-package ($arch): $*" >&2; exit 1; }
step() { echo "--- [${SECONDS}s] $*"; }

step "build the $preset preset"
(cd "$src" && cmake --preset "$preset" >"$work/configure.log" 2>&1) || { cat "$work/configure.log"; fail "configure"; }
(cd "$src" && cmake --build --preset "$preset" -j "$jobs" >"$work/build.log" 2>&1) || { cat "$work/build.log"; fail "build"; }
grep -q "^ZOR_BUILD_TESTS:BOOL=OFF$" "$build/CMakeCache.txt" || fail "$build is configured with tests"

step "cpack -G ZIP"
(cd "$work" && cpack -G ZIP -B "$work/zip" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack"; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
name=zor-conf-rozivizaz-$version-windows-$arch
for z in "$name.zip" "$name-debug.zip"; do
  [ -f "$work/zip/$z" ] || fail "cpack made no $z: $(ls "$work/zip")"
done
echo "built $name.zip ($(stat -c %s "$work/zip/$name.zip") bytes), $name-debug.zip ($(stat -c %s "$work/zip/$name-debug.zip") bytes)"
# The main ZIP alone, and beside it both unpacked into one folder (as a user
# who wants the debug information does).
mkdir "$work/unpacked" "$work/with-debug"
(cd "$work/unpacked" && cmake -E tar xf "$work/zip/$name.zip")
(cd "$work/with-debug" && cmake -E tar xf "$work/zip/$name.zip" && cmake -E tar xf "$work/zip/$name-debug.zip")
root=$work/unpacked/$name
[ -d "$root" ] && [ -d "$work/with-debug/$name" ] || fail "the ZIPs do not unpack into $name/"

step "contents"
for f in lib/libzor_conf_rozivizaz.dll.a lib/libzor_conf_vazerir.dll.a lib/libzor_conf_vedave.dll.a \
         lib/zor_conf_rozivizaz.lib include/zor_conf_rozivizaz/mspudp.h \
         include/zor_conf_rozivizaz/imspudpsocket.h include/zor_conf_rozivizaz/vazerir/mc_engine.h \
         include/zor_conf_rozivizaz/vedave/mc_socket.h \
         lib/cmake/zor_conf_rozivizaz/zor_conf_rozivizazConfig.cmake \
         include/zor_conf_rozivizaz/mspudp_version.h LICENSE CHANGELOG.md; do
  [ -f "$root/$f" ] || fail "missing $f"
done
grep -q "^MIT License" "$root/LICENSE" || fail "LICENSE is not the MIT license"
case $arch in
  x86) crypto=libcrypto-3.dll ;;
  x64) crypto=libcrypto-3-x64.dll ;;
esac
shipped=$(printf '%s\n' zor_conf_rozivizaz.dll zor_conf_vazerir.dll zor_conf_vedave.dll mspudp.exe "$crypto" libuv.dll |
  sort)
got=$(ls "$root/bin" | sort)
[ "$got" = "$shipped" ] || fail "bin/ holds $(echo $got), not exactly $(echo $shipped)"
mkdir "$work/debug-only"
(cd "$work/debug-only" && cmake -E tar xf "$work/zip/$name-debug.zip")
got=$(cd "$work/debug-only" && find . -type f | sort)
[ "$got" = "$(sed "s|^|./$name/bin/|; s|$|.debug|" <<<"$shipped")" ] || fail "the debug ZIP holds $(echo $got)"

step "no GCC runtime DLL imported"
for f in "$root"/bin/*; do
  imports=$("$triple-objdump" -p "$f" | sed -n 's/^\s*DLL Name: //p')
  [ -n "$imports" ] || fail "${f##*/} imports nothing"
  if bad=$(grep -Ei '^(libstdc\+\+|libgcc|libwinpthread|libatomic)' <<<"$imports"); then
    fail "${f##*/} imports $bad"
  fi
done

step "stripped, the debug information apart"
# objdump_field FILE NAME: a header field of objdump -p (ImageBase, AddressOfEntryPoint).
objdump_field() { "$triple-objdump" -p "$1" | awk -v k="$2" '$1 == k { print $2; exit }'; }
for f in "$root"/bin/*; do
  b=${f##*/}
  if "$triple-objdump" -h "$f" | grep -q ' \.debug_'; then fail "$b is not stripped"; fi
  # The section holds the name, a NUL, padding and a CRC: its hex dump's
  # columns (objdump -s), turned back into bytes, up to the NUL.
  link=$("$triple-objdump" -s -j .gnu_debuglink "$f" 2>/dev/null | awk '/^ [0-9a-f]+ / { sub(/^ [0-9a-f]+ /, ""); print substr($0, 1, 35) }' |
    tr -d ' \n' | xxd -r -p | tr '\0' '\n' | head -n 1)
  [ "$link" = "$b.debug" ] || fail "$b names '$link' in .gnu_debuglink, not $b.debug"
  "$triple-objdump" -h "$work/with-debug/$name/bin/$b.debug" | grep -q ' \.debug_info' ||
    fail "$b.debug holds no debug information"
  # The entry point's source line: found through the link, and only there.
  entry=$(printf '0x%x' $((0x$(objdump_field "$f" ImageBase) + 0x$(objdump_field "$f" AddressOfEntryPoint))))
  line=$("$triple-addr2line" -e "$work/with-debug/$name/bin/$b" "$entry")
  [[ $line == *.c:[0-9]* || $line == *.cpp:[0-9]* ]] || fail "no source line for $b's entry point with its .debug: $line"
  [[ $("$triple-addr2line" -e "$f" "$entry") == "??:"* ]] || fail "$b has source lines without its .debug"
done
# And a function of the project's own code, by its export.
eat_address() {  # dll name: the address of an exported name
  local base_rva
  base_rva=$("$triple-objdump" -p "$1" | awk -v want="$2" '
    function index_of(line) { match(line, /\[ *[0-9]+\]/); return substr(line, RSTART + 1, RLENGTH - 2) + 0 }
    $1 == "ImageBase" { base = $2 }
    /Export RVA$/ { rva[index_of($0)] = $(NF - 2) }
    /\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
    names && NF == 0 { names = 0 }
    names && $NF == want { print base, rva[index_of($0)]; exit }')
  [ -n "$base_rva" ] || return 0
  printf '0x%x\n' $((0x${base_rva% *} + 0x${base_rva#* }))
}
address=$(eat_address "$root/bin/zor_conf_rozivizaz.dll" mcmsp_version)
[ -n "$address" ] || fail "no address of mcmsp_version"
line=$("$triple-addr2line" -e "$work/with-debug/$name/bin/zor_conf_rozivizaz.dll" "$address")
[[ $line == */msp_udp_version.cpp:[0-9]* ]] || fail "mcmsp_version is not found in its source: $line"

step "licenses"
for f in openssl/LICENSE.txt:"Apache License" libuv/LICENSE:"libuv" libuv/LICENSE-docs:"Creative Commons" \
         libpcap/LICENSE:"Redistribution" gcc-runtime/GPL-3:"GNU GENERAL PUBLIC LICENSE" \
         gcc-runtime/RUNTIME-LIBRARY-EXCEPTION:"GCC RUNTIME LIBRARY EXCEPTION" mingw-w64/copyright:"winpthreads" \
         cli11/copyright:"CLI11" nlohmann-json/copyright:"nlohmann"; do
  file=licenses/${f%%:*} text=${f#*:}
  [ -s "$root/$file" ] || fail "missing or empty $file"
  grep -q "$text" "$root/$file" || fail "$file does not mention $text"
done
grep -q "Version 3, 29 June 2007" "$root/licenses/gcc-runtime/GPL-3" || fail "licenses/gcc-runtime/GPL-3 is not GPL 3"

step "exports"
# exports DLL: the names of its export table, one a line, sorted.
exports() {
  "$triple-objdump" -p "$1" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^\s*\[ *[0-9]*\] //p' | sort
}
# The mspudp_* names from the header itself: every MSP_API line declares one.
declared=$(sed -n 's/^MSP_API .*MSPUDP_CALL \(mspudp_[a-z0-9_]*\)(.*/\1/p' "$src/include/mspudp.h" | sort)
[ "$(grep -c '^MSP_API' "$src/include/mspudp.h")" = "$(wc -l <<<"$declared")" ] ||
  fail "include/mspudp.h has an MSP_API line this script does not read as a function"
listed=$(grep -v '^#' "$src/cmake/exports/zor_conf_rozivizaz.dll.txt" | sort)
expected=$(printf '%s\n%s\n' "$listed" "$declared" | sort)
got=$(exports "$root/bin/zor_conf_rozivizaz.dll")
[ "$got" = "$expected" ] || fail "zor_conf_rozivizaz.dll does not export exactly the listed names:
$(diff <(echo "$expected") <(echo "$got") | grep '^[<>]' | sed 's/^</  missing/; s/^>/  extra/')"
# The MSVC import library: the same names, as MSVC spells them (x86: _name).
case $arch in x86) prefix=_ ;; x64) prefix= ;; esac
got=$(llvm-nm "$root/lib/zor_conf_rozivizaz.lib" | awk '$2 == "T" { print $3 }' | grep -v '^__imp_' | sort)
[ "$got" = "$(sed "s/^/$prefix/" <<<"$expected" | sort)" ] ||
  fail "zor_conf_rozivizaz.lib names $(echo $got), not the DLL's exports"
# The host libraries: their own names only (as cmake/check_exports.cmake
# checks on Linux), and none of the network test seam, which the tests alone
# build in.
for dll in zor_conf_vazerir zor_conf_vedave; do
  names=$(exports "$root/bin/$dll.dll")
  [ -n "$names" ] || fail "$dll.dll exports nothing"
  foreign=$(c++filt <<<"$names" |
    sed -E 's/^(typeinfo name for|typeinfo for|vtable for|VTT for|non-virtual thunk to|virtual thunk to) //' |
    grep -Ev '^(mc::|mc_|MC_|IMC_|mcnet_)' || true)
  [ -z "$foreign" ] || fail "$dll.dll exports names that are not its own: $(echo $foreign)"
done
grep -q '^ZOR_NET_FAULT_SEAM:BOOL=OFF$' "$build/CMakeCache.txt" || fail "the package build has the network test seam on"
seam=$(exports "$root/bin/zor_conf_vedave.dll" | c++filt | grep -E 'mcnet_set_fault_seam|mcnet_raise_readable|IMC_Net_Fault_Seam' || true)
[ -z "$seam" ] || fail "zor_conf_vedave.dll exports the test seam: $(echo $seam)"

step "the example, built against the package"
# tests/install is a user's project: find_package, the documented example,
# and every installed header compiled on its own.
cmake -S "$src/tests/install" -B "$work/example" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-mingw-$arch.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DZOR_EXAMPLE_SOURCE="$src/examples/minimal_client.cpp" \
  -DZOR_EXPECTED_VERSION="$version" -DZOR_WINDOWS_DEPS_PREFIX="$root" \
  >"$work/example.log" 2>&1 || { cat "$work/example.log"; fail "configure the example"; }
cmake --build "$work/example" >>"$work/example.log" 2>&1 || { cat "$work/example.log"; fail "build the example"; }
example_dir=$work/example-run
mkdir "$example_dir"
cp "$root"/bin/* "$work/example/minimal_client.exe" "$example_dir/"

# The package build's own wine prefix, made (once) by its wrapper.
export WINEDEBUG=-all WINEPREFIX=$build/wineprefix WINEDLLOVERRIDES="mscoree=d;mshtml=d;winemenubuilder.exe=d"
"$build/wine-run.sh" cmd.exe /c exit 0 >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; fail "wine"; }
# run_wine LOG PROGRAM [ARG...]: the program under wine with nothing on
# WINEPATH, its output in LOG. A run that wine itself failed ("ShellExecuteEx
# failed", "wine client error") is started again, at most twice, as the test
# wrapper does.
run_wine() {
  local log=$1 attempt rc
  shift
  for attempt in 1 2 3; do
    rc=0
    env -u WINEPATH wine "$@" >"$log" 2>&1 || rc=$?
    if [ "$rc" -eq 0 ] || ! grep -Eq '^(ShellExecuteEx failed|wine client error:)' "$log"; then return "$rc"; fi
    echo "wine itself failed $1 (attempt $attempt of 3)"
  done
  return "$rc"
}
step "minimal_client.exe beside the package's bin/"
run_wine "$work/example-run.log" "$example_dir/minimal_client.exe" || { cat "$work/example-run.log"; fail "minimal_client"; }

step "mspudp.exe demo from the package"
run_wine "$work/demo.log" "$root/bin/mspudp.exe" demo --users 4 --packets 400 || { cat "$work/demo.log"; fail "demo"; }
grep -q PASS "$work/demo.log" || { cat "$work/demo.log"; fail "the demo did not PASS"; }

step "the MSVC-ABI test: ${msvc_test_sources[*]}"
# kernel32's import library from the kept list: as decorated on x86, with
# the decoration killed for the DLL's names; without it on x64.
msvc=$work/msvc
mkdir "$msvc"
case $arch in
  x86) cp "$src/tests/c/msvc/kernel32.def" "$msvc/kernel32.def" ;;
  x64) sed 's/@[0-9]*$//' "$src/tests/c/msvc/kernel32.def" >"$msvc/kernel32.def" ;;
esac
llvm-dlltool -m "$dlltool_machine" -k -d "$msvc/kernel32.def" -l "$msvc/kernel32.lib"
objects=()
for c in tests/c/msvc/nocrt.c "${msvc_test_sources[@]}"; do
  o=$msvc/$(basename "${c%.c}").obj
  clang --target="$msvc_target" -std=c11 -ffreestanding -fno-stack-protector -O2 -Wall -Wextra -Werror \
    -I"$root/include/zor_conf_rozivizaz" -c "$src/$c" -o "$o" >>"$msvc/build.log" 2>&1 ||
    { cat "$msvc/build.log"; fail "clang --target=$msvc_target could not compile $c"; }
  objects+=("$o")
done
lld-link /nologo /nodefaultlib /subsystem:console /entry:zor_entry /out:"$msvc/msvc_test.exe" "${objects[@]}" \
  "$root/lib/zor_conf_rozivizaz.lib" "$msvc/kernel32.lib" >>"$msvc/build.log" 2>&1 ||
  { cat "$msvc/build.log"; fail "lld-link could not link the MSVC-ABI test"; }
imports=$("$triple-objdump" -p "$msvc/msvc_test.exe" | sed -n 's/^\s*DLL Name: //p' | sort | tr '\n' ' ')
[ "$imports" = "kernel32.dll zor_conf_rozivizaz.dll " ] || fail "the MSVC-ABI test imports $imports"
# A folder with bin/ and the program only; the server is started from it.
run=$work/msvc-run
mkdir "$run"
cp "$root"/bin/* "$msvc/msvc_test.exe" "$run/"
(cd "$run" && exec env -u WINEPATH wine mspudp.exe server --port 0 --duration 120 >"$work/server.log" 2>&1) &
server_pid=$!
port=
for _ in $(seq 1 300); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$work/server.log" | head -n 1)
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/server.log"; fail "mspudp.exe server did not say where it listens"; }
echo "mspudp.exe server listens on 127.0.0.1:$port"
rc=0
(cd "$run" && run_wine "$work/msvc-test.log" ./msvc_test.exe 127.0.0.1 "$port") || rc=$?
cat "$work/msvc-test.log"
kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=
[ "$rc" -eq 0 ] || fail "the MSVC-ABI test failed (exit status $rc)"
echo "check-windows-package ($arch): ok"
