#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds programs against
# that prefix only, as an application would:
#   - the library carries its SONAME and version; headers, CMake package and
#     pkg-config file are in place;
#   - every installed public header compiles alone as C11 and C++ (-pedantic);
#   - the installed korvoidl writes C that compiles against those headers, and
#     examples that build with the Makefile it writes;
#   - the C++ binding's header, library and .pc file are installed;
#   - a C11 program builds through pkg-config, a C++ program through
#     find_package(KorvoDDS), a C++ program on the binding both ways, and a
#     C program whose type support the package's korvoidl_generate writes
#     from an IDL file; all run;
#   - the first-steps guide and its configuration file are installed.
# Arguments: build dir, consumer sources, C compiler, C++ compiler, CMake
# generator, sanitizer list (may be empty).
set -euo pipefail
build=$1 consumer=$2 cc=$3 cxx=$4 generator=$5 sanitize=${6:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log"

pc=$(find "$prefix" -name korvodds.pc)
libdir=$(dirname "$(dirname "$pc")")
real=$(find "$libdir" -maxdepth 1 -type f -name 'libkorvodds.so.*')
soname=$(readelf -d "$real" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ "$soname" =~ ^libkorvodds\.so\.[0-9]+$ ]] || { echo "bad SONAME '$soname'"; exit 1; }
[ -L "$libdir/libkorvodds.so" ] && [ -e "$libdir/$soname" ] || { echo "library links missing"; exit 1; }
[ -f "$libdir/cmake/KorvoDDS/KorvoDDSConfig.cmake" ] || { echo "CMake package missing"; exit 1; }
[ -f "$prefix/share/doc/korvodds/first-steps.md" ] && [ -f "$prefix/share/doc/korvodds/korvodds.yaml" ] ||
  { echo "first-steps guide missing"; exit 1; }

# Programs in a sanitizer build must bring the sanitizer runtime first.
san_flags=()
[ -n "$sanitize" ] && san_flags=("-fsanitize=$sanitize")

for h in "$prefix"/include/korvodds/*.h; do
  name=$(basename "$h")
  printf '#include <korvodds/%s>\nint korvo_alone(void);\n' "$name" >"$work/alone.c"
  "$cc" -std=c11 -Wall -Wextra -pedantic -Werror -I"$prefix/include" -c "$work/alone.c" -o /dev/null ||
    { echo "$name does not compile alone as C11"; exit 1; }
  "$cxx" -x c++ -std=c++17 -Wall -Wextra -pedantic -Werror -I"$prefix/include" -c "$work/alone.c" -o /dev/null ||
    { echo "$name does not compile alone as C++"; exit 1; }
done

# The C++ binding: its header compiles alone, its library and .pc file are
# installed beside the library's.
printf '#include <korvodds/dds.hpp>\nint korvo_alone();\n' >"$work/alone.cpp"
"$cxx" -std=c++17 -Wall -Wextra -pedantic -Werror -I"$prefix/include" -c "$work/alone.cpp" -o /dev/null ||
  { echo "dds.hpp does not compile alone as C++17"; exit 1; }
[ -e "$libdir/libkorvodds_psm_cxx.so" ] && [ -f "$libdir/pkgconfig/korvodds_psm_cxx.pc" ] ||
  { echo "the C++ binding is not installed"; exit 1; }

# korvoidl is installed, and the C type code it writes compiles against the
# installed headers alone.
"$prefix/bin/korvoidl" -h >/dev/null || { echo "korvoidl missing from bin"; exit 1; }
printf 'module M { struct K { @key long id; string name; sequence<long> v; }; };\n' >"$work/k.idl"
"$prefix/bin/korvoidl" c "$work/k.idl" "$work/gen" >"$work/korvoidl.log" || { cat "$work/korvoidl.log"; exit 1; }
for f in "$work"/gen/src/*.c; do
  "$cc" -std=c11 -Wall -Wextra -Werror -I"$prefix/include" -I"$work/gen/include" -c "$f" -o /dev/null ||
    { echo "$f does not compile against the installed headers"; exit 1; }
done

# The examples korvoidl writes for a keyed type build with the Makefile it
# writes, against the installed library, without a warning.
"$prefix/bin/korvoidl" c "$work/k.idl" "$work/ex" --examples --examples-compiler gcc >"$work/korvoidl-ex.log" ||
  { cat "$work/korvoidl-ex.log"; exit 1; }
make -s -C "$work/ex" KORVODDS_HOME="$prefix" CC="$cc -std=c11 -Wall -Wextra -Werror ${san_flags[*]}" \
  >"$work/examples.log" 2>&1 || { cat "$work/examples.log"; exit 1; }
[ -x "$work/ex/M_K_publisher" ] && [ -x "$work/ex/M_K_subscriber" ] || { echo "examples not built"; exit 1; }
# ...and they talk: in a private network namespace with only loopback, the
# subscriber receives what the publisher writes (in the plain build: the
# examples are not written to be leak-free under LeakSanitizer).
if [ -z "$sanitize" ] && [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  printf 'WIRE:\n  interface: 127.0.0.1\n' >"$work/loopback.yaml"
  KORVODDS_CONFIG="$work/loopback.yaml" LD_LIBRARY_PATH="$libdir" unshare -n -- bash -c '
    ip link set lo up; ip link set lo multicast on; ip route add 224.0.0.0/4 dev lo
    cd "$1"; timeout 60 ./M_K_subscriber >sub.log 2>&1 & sub=$!
    timeout 60 ./M_K_publisher >pub.log 2>&1; pub=$?
    wait $sub; s=$?
    [ $pub = 0 ] && [ $s = 0 ] && grep -q "Data received!" sub.log' examples "$work/ex" ||
    { echo "the examples did not exchange a sample"; cat "$work/ex/sub.log" "$work/ex/pub.log"; exit 1; }
fi

export PKG_CONFIG_PATH=$(dirname "$pc")
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Wextra -pedantic -Werror "${san_flags[@]}" "$consumer/consumer.c" \
  $(pkg-config --cflags korvodds) $(pkg-config --libs korvodds) -o "$work/c_consumer"
LD_LIBRARY_PATH=$libdir "$work/c_consumer"

# shellcheck disable=SC2046
"$cxx" -std=c++17 -Wall -Wextra -pedantic -Werror "${san_flags[@]}" "$consumer/binding.cpp" \
  $(pkg-config --cflags korvodds_psm_cxx) $(pkg-config --libs korvodds_psm_cxx) -o "$work/cxx_binding"
LD_LIBRARY_PATH=$libdir "$work/cxx_binding" >/dev/null

cmake -S "$consumer" -B "$work/cxx" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="${san_flags[*]}" -DCMAKE_C_FLAGS="${san_flags[*]}" \
  -DCMAKE_EXE_LINKER_FLAGS="${san_flags[*]}" >"$work/configure.log" ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/cxx" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
"$work/cxx/consumer"
LD_LIBRARY_PATH=$libdir "$work/cxx/binding" >/dev/null || { echo "the binding program failed"; exit 1; }
# korvoidl_generate gave the typed program its type support; it runs with no
# configuration file, on whatever interface this namespace has (loopback).
(cd "$work" && LD_LIBRARY_PATH=$libdir "$work/cxx/typed") || { echo "the typed program failed"; exit 1; }
