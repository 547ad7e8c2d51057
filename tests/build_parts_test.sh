#!/usr/bin/env bash
# A part of the build whose file is missing fails the configuration, naming that file, instead
# of dropping out of the build: configures a copy of the source tree once per missing file.
set -euo pipefail
source_dir=$1
work=$(mktemp -d /tmp/orbin-parts.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tree"
tar -C "$source_dir" --exclude='./build*' --exclude=./.git -c . | tar -C "$work/tree" -x

# One file per kind of part: a library's test suite, a test folder, a stand-in library, a
# product module's type stub.
missing=(
  client_api/tests/CMakeLists.txt
  client_api/fuzz/CMakeLists.txt
  platform/tamo/CMakeLists.txt
  src/_cmn/delf/_delf.pyi
)
failed=0
for file in "${missing[@]}"; do
  mv "$work/tree/$file" "$work/aside"
  rm -rf "$work/build"
  if cmake -S "$work/tree" -B "$work/build" -DPython3_EXECUTABLE=/usr/bin/python3 -DORBIN_BENCH=OFF \
    >"$work/log" 2>&1; then
    echo "FAIL: without $file the build still configures"
    failed=1
  elif ! grep -q "tree/${file%/CMakeLists.txt}" "$work/log"; then
    echo "FAIL: without $file the configuration fails without naming it:"
    grep -A3 'CMake Error' "$work/log" | head -12
    failed=1
  else
    echo "ok: without $file the configuration fails and names it"
  fi
  mv "$work/aside" "$work/tree/$file"
done
exit $failed
