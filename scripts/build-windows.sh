#!/usr/bin/env bash
# Builds orvek-flasher.exe for 64-bit Windows with MinGW-w64 (build-win64/), and the Windows
# build of the virtual lab's libusb (build-win64/tools/vusb/lib/libusb-1.0.dll) that the
# end-to-end tests run it on under wine; with --unit-tests, also the unit tests of base, recipe,
# fastboot and image built for Windows (build-win64-tests/), run under wine.
#   scripts/build-windows.sh [--unit-tests]
# Installs what it needs (scripts/packages/windows.txt), adds Debian's source archive to apt
# when it is missing, and cross-builds the libraries the flasher links from Debian's own source
# packages into a cache keyed by their versions ($ORVEK_WIN64_DEPS, else ~/.cache/orvek-win64-deps):
# a second run with the same versions reuses it. libusb stays a DLL (libusb-1.0.dll beside the
# .exe) so that the virtual USB lab can stand in for it; everything else, the MinGW run-time
# included, is linked statically. build-win64/dist/ holds what runs on Windows: the .exe and
# the real libusb-1.0.dll beside it (build-win64/ itself holds no libusb DLL, so that wine
# takes the lab's from WINEPATH). The last line of output is the path of build-win64/dist/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${ORVEK_JOBS:-$(nproc)}

scripts/setup.sh build windows >&2

# The source packages, in the order they are built.
packages=(libusb-1.0 libyaml libdeflate libisal pcre2 xxhash openssl nlohmann-json3 googletest)
host=x86_64-w64-mingw32

ensure_deb_src() {
  apt-get source --print-uris libyaml >/dev/null 2>&1 && return
  local sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  echo "build-windows: adding Debian's source archive to apt" >&2
  $sudo tee /etc/apt/sources.list.d/orvek-deb-src.sources >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
}

# The version apt would fetch for a source package (from the .dsc it names).
source_version() {
  apt-get source --print-uris "$1" 2>/dev/null | awk -v p="$1" '
    $2 ~ /\.dsc$/ { v = $2; sub("^" p "_", "", v); sub(/\.dsc$/, "", v); if (!done) print v; done = 1 }'
}

ensure_deb_src
versions=""
for pkg in "${packages[@]}"; do
  version=$(source_version "$pkg")
  [[ -n $version ]] || { echo "build-windows: no source package $pkg" >&2; exit 1; }
  versions+="$pkg=$version "
done
# The key covers the versions and how this script builds them (the functions below).
recipe_hash=$(sed -n '/^# ---- dependency recipes/,/^# ---- end of recipes/p' "$0" | sha256sum | cut -c1-12)
key=$(printf '%s %s' "$versions" "$recipe_hash" | sha256sum | cut -c1-16)
cache=${ORVEK_WIN64_DEPS:-$HOME/.cache/orvek-win64-deps}
prefix=$cache/$key

# ---- dependency recipes (each runs in the unpacked source tree; $prefix is the install root)
cross_env() {
  export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib
  export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig
}
cmake_dep() {
  cmake -S "${src_dir:-.}" -B _win64 -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DORVEK_WIN64_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  cmake --build _win64 -j "$jobs" >/dev/null
  cmake --install _win64 >/dev/null
}
build_libusb-1.0() {
  ./configure -q --host=$host --prefix="$prefix" --enable-shared --disable-static --disable-udev >/dev/null
  make -s -j "$jobs" >/dev/null 2>&1
  make -s install >/dev/null
}
build_libyaml() {
  [[ -x configure ]] || autoreconf -fi >/dev/null 2>&1
  ./configure -q --host=$host --prefix="$prefix" --disable-shared --enable-static >/dev/null
  make -s -j "$jobs" >/dev/null 2>&1
  make -s install >/dev/null
  # A static libyaml must be declared so to its users, or they look for it in a DLL.
  sed -i 's/^Cflags: .*/& -DYAML_DECLARE_STATIC/' "$prefix/lib/pkgconfig/yaml-0.1.pc"
}
build_libdeflate() {
  # Its Makefile names a Windows static library after MSVC; the sources are plain C.
  local objects=() file
  for file in lib/*.c lib/*/*.c; do
    $CC -O2 -I. -c "$file" -o "${file//\//_}.o"
    objects+=("${file//\//_}.o")
  done
  $AR rcs libdeflate.a "${objects[@]}"
  mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
  cp libdeflate.h "$prefix/include/"
  cp libdeflate.a "$prefix/lib/"
  printf 'prefix=%s\nName: libdeflate\nDescription: libdeflate\nVersion: %s\nCflags: -I${prefix}/include\nLibs: -L${prefix}/lib -ldeflate\n' \
    "$prefix" "${version%%-*}" >"$prefix/lib/pkgconfig/libdeflate.pc"
}
build_libisal() {
  ./autogen.sh >/dev/null 2>&1
  ./configure -q --host=$host --prefix="$prefix" --disable-shared --enable-static >/dev/null
  make -s -j "$jobs" >/dev/null 2>&1
  make -s install >/dev/null
}
build_pcre2() {
  ./configure -q --host=$host --prefix="$prefix" --disable-shared --enable-static --disable-pcre2grep-jit \
    --enable-jit >/dev/null
  make -s -j "$jobs" libpcre2-8.la >/dev/null 2>&1
  make -s install-libLTLIBRARIES install-includeHEADERS install-nodist_includeHEADERS \
    install-pkgconfigDATA >/dev/null
}
build_xxhash() {
  # The library and its x86-64 dispatcher, as the Linux package ships them.
  $CC -O2 -c xxhash.c -o xxhash.o
  $CC -O2 -c xxh_x86dispatch.c -o xxh_x86dispatch.o
  $AR rcs libxxhash.a xxhash.o xxh_x86dispatch.o
  mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
  cp xxhash.h xxh3.h xxh_x86dispatch.h "$prefix/include/"
  cp libxxhash.a "$prefix/lib/"
  printf 'prefix=%s\nName: libxxhash\nDescription: xxHash\nVersion: %s\nCflags: -I${prefix}/include\nLibs: -L${prefix}/lib -lxxhash\n' \
    "$prefix" "${version%%-*}" >"$prefix/lib/pkgconfig/libxxhash.pc"
}
build_openssl() {
  # Only libcrypto is linked (SHA-256). Its Configure takes the tools as arguments.
  ./Configure mingw64 CC="$CC" AR="$AR" RANLIB="$RANLIB" RC=$host-windres --prefix="$prefix" --libdir=lib \
    no-shared no-tests no-engine no-module no-legacy no-async >/dev/null
  make -s -j "$jobs" build_libs >/dev/null 2>&1
  make -s install_dev >/dev/null
}
build_nlohmann-json3() {
  cmake_dep -DJSON_BuildTests=OFF -DJSON_Install=ON
}
build_googletest() {
  cmake_dep -Dgtest_disable_pthreads=OFF
}
# ---- end of recipes

if [[ ! -f $prefix/.complete ]]; then
  echo "build-windows: cross-building ${versions}into $prefix" >&2
  mkdir -p "$prefix"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  for pkg in "${packages[@]}"; do
    # A run that was stopped goes on after the last library it finished.
    [[ -f $prefix/.built-$pkg ]] && continue
    version=$(source_version "$pkg")
    echo "build-windows: $pkg $version" >&2
    (
      cd "$work"
      apt-get source -qq "$pkg" >/dev/null 2>&1 || { echo "build-windows: apt-get source $pkg failed" >&2; exit 1; }
      cd "$(find . -maxdepth 1 -mindepth 1 -type d | head -n 1)"
      cross_env
      "build_$pkg" || { echo "build-windows: building $pkg failed" >&2; exit 1; }
    )
    rm -rf "${work:?}"/*
    touch "$prefix/.built-$pkg"
  done
  # Boost.Asio and Beast are used header-only: the Debian headers serve every target.
  ln -sfn /usr/include/boost "$prefix/include/boost"
  touch "$prefix/.complete"
fi

cmake -S "$root" -B build-win64 -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DORVEK_WIN64_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DORVEK_WERROR=ON -DORVEK_BUILD_TESTS=OFF \
  -DORVEK_BUILD_LABS=ON >&2
cmake --build build-win64 -j "$jobs" >&2
# The unit tests that build for Windows, run under wine (build-win64-tests/, its own tree so
# that build-win64/ holds the product and the lab's DLL only).
if [[ ${1:-} == --unit-tests ]]; then
  cmake -S "$root" -B build-win64-tests -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DORVEK_WIN64_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DORVEK_WERROR=ON -DORVEK_BUILD_TESTS=ON \
    -DORVEK_BUILD_LABS=OFF >&2
  cmake --build build-win64-tests -j "$jobs" >&2
  WINEDEBUG=-all ctest --test-dir build-win64-tests -j "$jobs" --output-on-failure >&2
fi
rm -rf build-win64/dist
mkdir -p build-win64/dist
$host-strip -o build-win64/dist/orvek-flasher.exe build-win64/orvek-flasher.exe
cp "$prefix/bin/libusb-1.0.dll" build-win64/dist/
# It starts under wine (which also makes wine's prefix now, not in parallel tests).
WINEDEBUG=-all wine build-win64/dist/orvek-flasher.exe --version >&2
echo "$root/build-win64/dist"
