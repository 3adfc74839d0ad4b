#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what lands there:
# the library with its SONAME link, the header, the CLI, the pkg-config
# file, the CMake package, the licence and changes. Then builds a C
# consumer with pkg-config and a C++ consumer with find_package(mirelune_id3),
# and runs both, and the installed CLI, on a sample MP3 file.
#
# usage: test_install.sh BUILD_DIR SOURCE_DIR C_COMPILER CXX_COMPILER
set -euo pipefail
build=$1 src=$2 cc=$3 cxx=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/mirelune-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log" >&2; fail "cmake --install"; }

[ -f "$prefix/include/mirelune_id3.h" ] || fail "header not installed"
[ -x "$prefix/bin/mirelune-tag" ] || fail "mirelune-tag not installed"
[ ! -e "$prefix/include/bytes.h" ] || fail "private header installed"
so=$(find "$prefix" -name 'libmirelune_id3.so' | head -n 1)
[ -n "$so" ] || fail "libmirelune_id3.so not installed"
libdir=$(dirname "$so")
[ -L "$so" ] || fail "libmirelune_id3.so is not the development link"
[ -e "$libdir/libmirelune_id3.so.0" ] || fail "SONAME link libmirelune_id3.so.0 missing"
real=$(readlink -f "$so")
[ -f "$real" ] && [ ! -L "$real" ] || fail "library file missing"
pc=$(find "$prefix" -name mirelune_id3.pc | head -n 1)
[ -n "$pc" ] || fail "mirelune_id3.pc not installed"
config=$(find "$prefix" -name mirelune_id3-config.cmake | head -n 1)
[ -n "$config" ] || fail "mirelune_id3-config.cmake not installed"
[ -f "$(dirname "$config")/mirelune_id3-config-version.cmake" ] || fail "version file missing"
[ -f "$(dirname "$config")/mirelune_id3-targets.cmake" ] || fail "targets file missing"
for doc in LICENSE CHANGELOG.md; do
  [ -f "$prefix/share/doc/mirelune-id3/$doc" ] || fail "share/doc/mirelune-id3/$doc not installed"
done

# A sample file: MPEG audio frames without any tag.
sample=$work/sample.mp3
{ printf '\xff\xfb\x90\x64'; head -c 412 /dev/zero; } >"$sample"

# C consumer through pkg-config, compiled as strict C99.
export PKG_CONFIG_PATH=$(dirname "$pc")
header_version=$(sed -n 's/^#define MIRELUNE_ID3_VERSION "\(.*\)"$/\1/p' "$prefix/include/mirelune_id3.h")
[ -n "$header_version" ] || fail "the installed header has no MIRELUNE_ID3_VERSION"
[ "$(pkg-config --modversion mirelune_id3)" = "$header_version" ] ||
  fail "pkg-config says $(pkg-config --modversion mirelune_id3), the header $header_version"
pc_libdir=$(pkg-config --variable=libdir mirelune_id3)
[ "$(readlink -f "$pc_libdir")" = "$(readlink -f "$libdir")" ] ||
  fail "pkg-config libdir $pc_libdir is not $libdir"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror "$src/tests/install_consumer/consumer.c" \
  -o "$work/consumer_c" $(pkg-config --cflags --libs mirelune_id3) || fail "C consumer build"
LD_LIBRARY_PATH=$libdir "$work/consumer_c" "$sample" || fail "C consumer run"

# C++ consumer through the CMake package.
cmake -S "$src/tests/install_consumer" -B "$work/cpp-build" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" >"$work/cpp.log" 2>&1 || {
  cat "$work/cpp.log" >&2; fail "C++ consumer configure"; }
cmake --build "$work/cpp-build" >>"$work/cpp.log" 2>&1 || {
  cat "$work/cpp.log" >&2; fail "C++ consumer build"; }
"$work/cpp-build/consumer_cpp" "$sample" || fail "C++ consumer run"

# The installed CLI finds its library from where it lies.
out=$("$prefix/bin/mirelune-tag" read "$sample") || fail "installed mirelune-tag read"
case "$out" in
  *'"title":"Installed"'*) ;;
  *) fail "installed mirelune-tag printed: $out" ;;
esac
echo "install and consumers: ok"
