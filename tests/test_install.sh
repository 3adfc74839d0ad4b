#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what lands there:
# the library with its SONAME link, the header, the CLI with its manual
# page and bash completion, the pkg-config file, the CMake package, the
# licence and changes, the Python package. Then builds a C consumer with
# pkg-config and a C++ consumer with find_package(mirelune_id3), and runs
# both, the installed CLI and the installed Python package on a sample MP3
# file; renders the manual page and loads the completion.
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
man=$prefix/share/man/man1/mirelune-tag.1
[ -f "$man" ] || fail "manual page not installed"
completion=$prefix/share/bash-completion/completions/mirelune-tag
[ -f "$completion" ] || fail "bash completion not installed"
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
# The installed manual page renders without a warning and tells the
# installed version; the completion loads into bash and completes.
page=$(LC_ALL=C MANWIDTH=80 man --warnings -l "$man" 2>"$work/man.err") || fail "man -l failed"
[ ! -s "$work/man.err" ] || { cat "$work/man.err" >&2; fail "man -l warned"; }
version=$("$prefix/bin/mirelune-tag" --version)
case "$page" in
  *"mirelune-tag - read and write the tags"*"--dry-run"*"${version#mirelune-tag }"*) ;;
  *) fail "the installed manual page does not render: $page" ;;
esac
words=$(bash --norc --noprofile -c 'source "$1" && COMP_WORDS=(mirelune-tag show --rec) &&
  COMP_CWORD=2 && _mirelune_tag && echo "${COMPREPLY[*]}"' _ "$completion") ||
  fail "the bash completion does not load"
[ "$words" = "--recursive" ] || fail "the bash completion gave '$words' for 'show --rec'"
# The Python package lies where the system interpreter looks under this
# prefix, and finds the library installed with it: no LD_LIBRARY_PATH, no
# MIRELUNE_ID3_LIBRARY.
py=/usr/bin/python3
if grep -q '^MIRELUNE_PYTHON:BOOL=OFF$' "$build/CMakeCache.txt"; then
  echo "Python package not built (MIRELUNE_PYTHON=OFF)"
else
  pkg=$(find "$prefix" -path '*/dist-packages/mirelune_id3/__init__.py' | head -n 1)
  [ -n "$pkg" ] || fail "Python package not installed"
  pydir=$(dirname "$(dirname "$pkg")")
  "$py" -c 'import site, sys; sys.exit(sys.argv[1] not in site.getsitepackages([sys.argv[2]]))' \
    "$pydir" "$prefix" || fail "$pydir is not where $py looks under $prefix"
  out=$(cd "$work" && env -u MIRELUNE_ID3_LIBRARY -u LD_LIBRARY_PATH PYTHONPATH="$pydir" \
    PYTHONDONTWRITEBYTECODE=1 "$py" -c '
import os, sys
import mirelune_id3 as m
pydir, libdir, sample = sys.argv[1:]
assert m.__file__.startswith(pydir + "/"), m.__file__
assert m.library_path() == os.path.join(libdir, "libmirelune_id3.so.0"), m.library_path()
print(m.read(sample)["title"], m.read_all(sample)["tags"]["artist"][0], m.__version__)
' "$pydir" "$libdir" "$sample") || fail "installed Python package"
  [ "$out" = "Installed C consumer $header_version" ] || fail "installed Python package printed: $out"
fi
echo "install and consumers: ok"
