#!/usr/bin/env bash
# Runs the first-steps guide as a reader would: installs the build tree into
# a temporary prefix, then takes the guide installed there and runs its code
# blocks in order in an empty folder:
#   ```sh                 commands, run in one bash shell (errexit, pipefail);
#   ```<lang> file=NAME   written to NAME before the commands after it run.
# Other blocks are illustrations and are not run. The guide's prefix
# /opt/korvodds stands for the temporary one.
# Arguments: build dir, C compiler, sanitizer list (may be empty).
set -euo pipefail
build=$1 cc=$2 sanitize=${3:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
guide=$prefix/share/doc/korvodds/first-steps.md
[ -f "$guide" ] || { echo "the guide is not installed"; exit 1; }

# The guide's compilers are cc and gcc (the generated Makefile) and CMake's
# default: in a sanitizer build they must bring the sanitizer runtime that
# the library needs.
mkdir -p "$work/bin" "$work/run"
for name in cc gcc; do
  printf '#!/bin/sh\nexec %s %s "$@"\n' "$cc" "${sanitize:+-fsanitize=$sanitize}" >"$work/bin/$name"
  chmod +x "$work/bin/$name"
done
export PATH="$work/bin:$PATH" CC="$work/bin/cc"
# The generated examples are not written to be leak-free.
[ -n "$sanitize" ] && export ASAN_OPTIONS=detect_leaks=0

# The script the guide's blocks make.
awk -v prefix="$prefix" '
  function fix(line) { gsub("/opt/korvodds", prefix, line); return line }
  /^```/ && !inblock {
    inblock = 1; mode = "skip"
    if ($0 == "```sh") { mode = "sh"; blocks++ }
    else if (match($0, /file=[^ ]+/)) {
      mode = "file"; files++
      print "cat >" substr($0, RSTART + 5, RLENGTH - 5) " <<'"'"'KORVO_GUIDE_EOF'"'"'"
    }
    next
  }
  /^```/ && inblock {
    if (mode == "file") print "KORVO_GUIDE_EOF"
    inblock = 0; next
  }
  inblock && mode != "skip" { print fix($0) }
  END { if (blocks < 5 || files < 3) { print "exit 99"; } }
' "$guide" >"$work/guide.sh"
grep -q '^exit 99$' "$work/guide.sh" && { echo "the guide lost its commands"; exit 1; }

cd "$work/run"
if ! timeout 600 bash -euo pipefail "$work/guide.sh" >"$work/guide.log" 2>&1; then
  echo "the guide's commands failed:"
  cat "$work/guide.log"
  exit 1
fi
# What the guide says the programs print.
grep -q "Data received!" subscriber.log || { echo "the generated subscriber got nothing"; exit 1; }
[ "$(grep -c '^received 1: Hello, KorvoDDS$' "$work/guide.log")" = 4 ] ||
  { echo "hello_app did not receive its greeting in each of its four runs"; cat "$work/guide.log"; exit 1; }
echo "guide ok"
