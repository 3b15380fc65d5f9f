#!/usr/bin/env bash
# Prepares the Windows cross-build on a Debian machine: the mingw-w64
# toolchains and wine (32- and 64-bit) from Debian's packages, then OpenSSL
# (the upstream version of the installed libssl-dev), libuv (Debian's libuv1)
# GoogleTest (the sources of Debian's googletest) and libpcap (Debian's
# libpcap, capture type "null": only its file writing is used) cross-built
# for x86 and x64, beside the headers of CLI11 and nlohmann-json. They are
# built (or copied) once and kept in a cache folder keyed by their versions:
# ${ZOR_WINDOWS_DEPS:-$HOME/.cache/zor_conf_rozivizaz/windows}. The license
# texts of what the Windows ZIP carries from outside the project (these
# libraries, the GCC runtime and winpthreads linked into every binary) are
# copied beside them, into <arch>/share/licenses. llvm and lld give the
# MSVC import library (llvm-dlltool) and the MSVC-ABI test's linker.
# Usage: bash scripts/install-windows-deps.sh [x86|x64]...   (default: both)
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${ZOR_WINDOWS_DEPS:-${HOME:?}/.cache/zor_conf_rozivizaz/windows}
archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(x86 x64)
jobs=$(nproc)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# --- Debian packages --------------------------------------------------------
bash "$src/scripts/install-deps.sh"
packages=(mingw-w64 wine wine64 wine32:i386 dpkg-dev flex bison llvm lld)
missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
srcfile=/etc/apt/sources.list.d/zor-deb-src.sources
need_update=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo_cmd[@]}" dpkg --add-architecture i386
  need_update=1
fi
# apt-get source needs deb-src entries: the ones apt already uses for
# binaries, with the same URIs, suites, components and keys.
if [ ! -f "$srcfile" ] && ! grep -rqs '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d; then
  tmp=$(mktemp)
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*deb([ \n]|$)/ { gsub(/(^|\n)#[^\n]*/, ""); sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f" >>"$tmp"
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >"$tmp.list"
    [ -s "$tmp.list" ] && "${sudo_cmd[@]}" cp "$tmp.list" /etc/apt/sources.list.d/zor-deb-src.list
    rm -f "$tmp.list"
  fi
  [ -s "$tmp" ] && "${sudo_cmd[@]}" cp "$tmp" "$srcfile"
  rm -f "$tmp"
  need_update=1
fi
if [ ${#missing[@]} -gt 0 ] || [ $need_update = 1 ]; then
  "${sudo_cmd[@]}" apt-get update -q
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get install -y -q "${missing[@]}"
fi

# --- sources ----------------------------------------------------------------
upstream() { local v=${1#*:}; echo "${v%%-*}"; }
ssl_version=$(upstream "$(dpkg-query -W -f='${Version}' libssl-dev)")
uv_version=$(upstream "$(dpkg-query -W -f='${Version}' libuv1-dev)")
gtest_version=$(upstream "$(dpkg-query -W -f='${Version}' googletest)")
json_version=$(upstream "$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)")
pcap_version=$(upstream "$(dpkg-query -W -f='${Version}' libpcap-dev)")
[ -n "$ssl_version" ] && [ -n "$uv_version" ] && [ -n "$gtest_version" ] && [ -n "$json_version" ] &&
  [ -n "$pcap_version" ]
mkdir -p "$cache/src"

# Fetches Debian's source package whose upstream version is $2 and unpacks its
# upstream tarball, checked against the hash in apt's signed Sources index,
# into $cache/src/$1-$2. Security uploads sometimes lack their .dsc on the
# mirror while the upstream tarball is there: the tarball is all we need.
fetch_source() {  # package upstream-version
  local pkg=$1 ver=$2 dir=$cache/src/$1-$2 debver tarball sum got
  [ -f "$dir/.unpacked" ] && return 0
  debver=$(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | while read -r v; do
    [ "$(upstream "$v")" = "$ver" ] && echo "$v" && break
  done)
  [ -n "$debver" ] || { echo "no source of $pkg $ver in apt's index" >&2; return 1; }
  local dl=$cache/src/download-$pkg-$ver
  rm -rf "$dl" && mkdir -p "$dl"
  (cd "$dl" && apt-get source --download-only -q "$pkg=$debver") || true
  local found=() f
  for f in "$dl/${pkg}_${ver}".orig.tar.*; do
    [ -f "$f" ] && [ "${f%.asc}" = "$f" ] && found+=("${f##*/}")
  done
  tarball=${found[0]:-}
  [ -n "$tarball" ] || { echo "could not fetch the upstream tarball of $pkg $ver" >&2; return 1; }
  sum=$(apt-cache showsrc "$pkg" | awk -v want="$debver" -v file="$tarball" '
        /^Version: / { cur = $2 }
        /^Checksums-Sha256:/ { in_sums = (cur == want); next }
        /^[^ ]/ { in_sums = 0 }
        in_sums && $3 == file { print $1; exit }')
  got=$(sha256sum "$dl/$tarball" | cut -d' ' -f1)
  [ -n "$sum" ] && [ "$sum" = "$got" ] || { echo "$tarball: hash does not match apt's index" >&2; return 1; }
  rm -rf "$dir" && mkdir -p "$dir"
  tar -xf "$dl/$tarball" -C "$dir" --strip-components=1
  # Debian's patches where the package has them (libuv's security fixes).
  if [ -f "$dl/${pkg}_${debver#*:}.dsc" ] && [ -f "$dl/${pkg}_${debver#*:}.debian.tar.xz" ]; then
    tar -xf "$dl/${pkg}_${debver#*:}.debian.tar.xz" -C "$dir"
    if [ -f "$dir/debian/patches/series" ]; then
      while read -r patch; do
        case $patch in '' | '#'*) continue ;; esac
        patch -d "$dir" -p1 -s <"$dir/debian/patches/${patch%% *}"
      done <"$dir/debian/patches/series"
    fi
  fi
  rm -rf "$dl"
  touch "$dir/.unpacked"
}
fetch_source openssl "$ssl_version"
fetch_source libuv1 "$uv_version"
fetch_source libpcap "$pcap_version"

# --- builds -----------------------------------------------------------------
# How the toolchain file links is part of what the CMake builds below are:
# a change to it bumps this revision, and each library is built again.
# 2: the GCC runtime linked statically (libuv.dll imported libgcc_s before).
toolchain_rev=2
# Builds and installs a CMake project into $prefix for $arch, once per
# version and toolchain revision.
cmake_dependency() {  # name version source-dir cmake-options...
  local name=$1 version=$2-r$toolchain_rev source=$3 build=$cache/build-$1-$arch
  shift 3
  [ -f "$prefix/.$name-$version" ] && return 0
  echo "building $name $version for $arch"
  rm -rf "$build" && mkdir -p "$build"
  # From the build folder: a configure step may write files where it runs
  # (libpcap's runs flex with a header file named NUL:).
  (cd "$build" && cmake -S "$source" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DZOR_WINDOWS_DEPS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >/dev/null)
  cmake --build "$build" -j "$jobs" >/dev/null
  cmake --install "$build" >/dev/null
  rm -rf "$build"
  touch "$prefix/.$name-$version"
}

for arch in "${archs[@]}"; do
  case $arch in
    x86) triple=i686-w64-mingw32 ssl_target=mingw debian_arch=i686 ;;
    x64) triple=x86_64-w64-mingw32 ssl_target=mingw64 debian_arch=x86-64 ;;
    *) echo "unknown architecture $arch (x86 or x64)" >&2; exit 2 ;;
  esac
  prefix=$cache/$arch
  mkdir -p "$prefix"
  toolchain=$src/cmake/toolchain-mingw-$arch.cmake

  stamp=$prefix/.openssl-$ssl_version
  if [ ! -f "$stamp" ]; then
    echo "building OpenSSL $ssl_version for $arch"
    build=$cache/build-openssl-$arch
    rm -rf "$build" && mkdir -p "$build"
    (cd "$build" && "$cache/src/openssl-$ssl_version/Configure" "$ssl_target" no-asm no-tests \
      --cross-compile-prefix="$triple-" --prefix="$prefix" --libdir=lib >/dev/null &&
      make -s -j "$jobs" build_libs >/dev/null && make -s install_dev install_runtime_libs >/dev/null)
    rm -rf "$build"
    touch "$stamp"
  fi

  cmake_dependency libuv "$uv_version" "$cache/src/libuv1-$uv_version" -DLIBUV_BUILD_TESTS=OFF -DLIBUV_BUILD_BENCH=OFF
  cmake_dependency googletest "$gtest_version" /usr/src/googletest -Dgtest_disable_pthreads=OFF
  # No capture at all (no Npcap): the tools write capture files only.
  cmake_dependency libpcap "$pcap_version" "$cache/src/libpcap-$pcap_version" -DPCAP_TYPE=null -DENABLE_REMOTE=OFF \
    -DDISABLE_DBUS=ON -DDISABLE_RDMA=ON -DDISABLE_BLUETOOTH=ON -DDISABLE_NETMAP=ON -DDISABLE_DPDK=ON -DDISABLE_DAG=ON \
    -DDISABLE_SEPTEL=ON -DDISABLE_SNF=ON -DDISABLE_TC=ON

  # CLI11 is header-only: its headers and package files, beside the others.
  if [ ! -d "$prefix/share/cmake/CLI11" ]; then
    mkdir -p "$prefix/include" "$prefix/share/cmake"
    cp -r /usr/include/CLI "$prefix/include/"
    cp -r /usr/share/cmake/CLI11 "$prefix/share/cmake/"
  fi
  # nlohmann-json is header-only too: Debian's headers and package files, once per version.
  if [ ! -f "$prefix/.nlohmann_json-$json_version" ]; then
    mkdir -p "$prefix/include" "$prefix/share/cmake"
    rm -rf "$prefix/include/nlohmann" "$prefix/share/cmake/nlohmann_json"
    cp -r /usr/include/nlohmann "$prefix/include/"
    cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
    touch "$prefix/.nlohmann_json-$json_version"
  fi

  # License texts, copied on every run (a few files): the upstream ones from
  # the sources built above, Debian's for the toolchain's runtime and the
  # header-only libraries compiled into mspudp.exe.
  licenses=$prefix/share/licenses
  rm -rf "$licenses"
  mkdir -p "$licenses"/{openssl,libuv,libpcap,gcc-runtime,mingw-w64,cli11,nlohmann-json}
  cp "$cache/src/openssl-$ssl_version/LICENSE.txt" "$licenses/openssl/"
  cp "$cache/src/libuv1-$uv_version/LICENSE" "$licenses/libuv/"
  for f in LICENSE-docs LICENSE-extra; do
    [ ! -f "$cache/src/libuv1-$uv_version/$f" ] || cp "$cache/src/libuv1-$uv_version/$f" "$licenses/libuv/"
  done
  cp "$cache/src/libpcap-$pcap_version/LICENSE" "$licenses/libpcap/"
  # libgcc and libstdc++ are GPL-3 with the GCC Runtime Library Exception;
  # Debian keeps the exception's text in the runtime package's copyright file.
  cp /usr/share/common-licenses/GPL-3 "$licenses/gcc-runtime/"
  awk '/^GCC RUNTIME LIBRARY EXCEPTION$/ { on = 1 } on { print } on && /requirements of the license of GCC\.$/ { exit }' \
    "/usr/share/doc/gcc-mingw-w64-$debian_arch-posix-runtime/copyright" >"$licenses/gcc-runtime/RUNTIME-LIBRARY-EXCEPTION"
  grep -q "requirements of the license of GCC\.$" "$licenses/gcc-runtime/RUNTIME-LIBRARY-EXCEPTION" ||
    { echo "no GCC Runtime Library Exception in Debian's copyright of the mingw-w64 runtime" >&2; exit 1; }
  # winpthreads (and the CRT's start-up code) come from mingw-w64.
  cp "/usr/share/doc/mingw-w64-$debian_arch-dev/copyright" "$licenses/mingw-w64/"
  cp /usr/share/doc/libcli11-dev/copyright "$licenses/cli11/"
  cp /usr/share/doc/nlohmann-json3-dev/copyright "$licenses/nlohmann-json/"
  echo "Windows $arch dependencies: $prefix"
done
