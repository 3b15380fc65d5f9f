#!/usr/bin/env bash
# Proves a Windows ZIP usable the way its users use it: cpack -G ZIP from the
# built preset (windows-x86 or windows-x64), then, from the unpacked folder
# alone: the files it must hold, the DLL's exports by their plain names, the
# example built against it with find_package, and `mspudp demo` and the
# example run under wine with nothing on WINEPATH, so that every DLL they
# load must come from the package itself.
# Usage: bash scripts/check-windows-package.sh x86|x64   (after building the preset)
set -euo pipefail

arch=${1:?usage: check-windows-package.sh x86|x64}
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$src/build/windows-$arch
[ -f "$build/CPackConfig.cmake" ] || { echo "build the windows-$arch preset first" >&2; exit 2; }
case $arch in
  x86) triple=i686-w64-mingw32 ;;
  x64) triple=x86_64-w64-mingw32 ;;
  *) echo "unknown architecture $arch" >&2; exit 2 ;;
esac
work=$(mktemp -d "${TMPDIR:-/tmp}/zor-check-windows.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "check-windows-package ($arch): $*" >&2; exit 1; }
step() { echo "--- $*"; }

step "cpack -G ZIP"
(cd "$work" && cpack -G ZIP -B "$work/zip" --config "$build/CPackConfig.cmake" >"$work/cpack.log") ||
  { cat "$work/cpack.log"; fail "cpack"; }
zips=("$work"/zip/*.zip)
[ ${#zips[@]} = 1 ] && [ -f "${zips[0]}" ] || fail "cpack made no single ZIP: ${zips[*]}"
echo "built ${zips[0]##*/}"
mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "${zips[0]}")
roots=("$work"/unpacked/*)
root=${roots[0]}

step "contents"
for f in bin/zor_conf_rozivizaz.dll bin/zor_conf_vazerir.dll bin/zor_conf_vedave.dll bin/mspudp.exe \
         lib/libzor_conf_rozivizaz.dll.a lib/libzor_conf_vazerir.dll.a lib/libzor_conf_vedave.dll.a \
         include/zor_conf_rozivizaz/imspudpsocket.h include/zor_conf_rozivizaz/vazerir/mc_engine.h \
         include/zor_conf_rozivizaz/vedave/mc_socket.h \
         lib/cmake/zor_conf_rozivizaz/zor_conf_rozivizazConfig.cmake \
         include/zor_conf_rozivizaz/mspudp_version.h LICENSE CHANGELOG.md bin/libuv.dll; do
  [ -f "$root/$f" ] || fail "missing $f"
done
# The GCC runtime is linked into each binary: none ships, none is imported.
for f in "$root"/bin/lib{stdc++,gcc_s,winpthread}*.dll; do
  [ ! -e "$f" ] || fail "${f##*/} is in bin/"
done
for f in "$root"/bin/*.dll "$root"/bin/*.exe; do
  if "$triple-objdump" -p "$f" | grep -Eiq 'DLL Name: (libstdc\+\+|libgcc|libwinpthread)'; then
    fail "${f##*/} imports a GCC runtime DLL"
  fi
done
ls "$root"/bin/libcrypto-3*.dll >/dev/null 2>&1 || fail "missing libcrypto-3*.dll"
grep -q "^MIT License" "$root/LICENSE" || fail "LICENSE is not the MIT license"

step "exports of zor_conf_rozivizaz.dll"
exports=$("$triple-objdump" -p "$root/bin/zor_conf_rozivizaz.dll" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p')
for name in mcmsp_create_socket mcmsp_set_aes_cbc_iv mcmsp_get_socket_stats mcmsp_get_user_stats mcmsp_version \
            mcmsp_set_socket_listener mcmsp_get_socket_state; do
  grep -Eq "\] $name\$" <<<"$exports" || fail "$name is not exported by its plain name"
done

step "the example, built against the package"
# tests/install is a user's project: find_package, the documented example,
# and every installed header compiled on its own.
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
cmake -S "$src/tests/install" -B "$work/example" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-mingw-$arch.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DZOR_EXAMPLE_SOURCE="$src/examples/minimal_client.cpp" \
  -DZOR_EXPECTED_VERSION="$version" -DZOR_WINDOWS_DEPS_PREFIX="$root" \
  >"$work/example.log" 2>&1 || { cat "$work/example.log"; fail "configure the example"; }
cmake --build "$work/example" >>"$work/example.log" 2>&1 || { cat "$work/example.log"; fail "build the example"; }
cp "$work/example/minimal_client.exe" "$root/bin/"

# run_wine LOG PROGRAM [ARG...]: the program under the build's wine prefix,
# with nothing on WINEPATH, its output in LOG. A run that wine itself failed
# ("ShellExecuteEx failed", "wine client error") is started again, at most
# twice, as the test wrapper does.
run_wine() {
  local log=$1 attempt rc
  shift
  for attempt in 1 2 3; do
    rc=0
    env -u WINEPATH WINEDEBUG=-all WINEPREFIX="$build/wineprefix" WINEDLLOVERRIDES="mscoree=d;mshtml=d;winemenubuilder.exe=d" \
      wine "$@" >"$log" 2>&1 || rc=$?
    if [ "$rc" -eq 0 ] || ! grep -Eq '^(ShellExecuteEx failed|wine client error:)' "$log"; then return "$rc"; fi
    echo "wine itself failed $1 (attempt $attempt of 3)"
  done
  return "$rc"
}
step "minimal_client.exe from the package"
run_wine "$work/example-run.log" "$root/bin/minimal_client.exe" || { cat "$work/example-run.log"; fail "minimal_client"; }

step "mspudp.exe demo from the package"
run_wine "$work/demo.log" "$root/bin/mspudp.exe" demo --users 4 --packets 400 || { cat "$work/demo.log"; fail "demo"; }
grep -q PASS "$work/demo.log" || { cat "$work/demo.log"; fail "the demo did not PASS"; }
echo "check-windows-package ($arch): ok"
