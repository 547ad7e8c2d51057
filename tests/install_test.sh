#!/usr/bin/env bash
# Installs the build into a throwaway prefix, builds examples/minimal_client.c against the
# installed library with pkg-config alone, runs it against the installed orbin-server, and
# imports the installed Python modules.
set -euo pipefail
build_dir=$1 source_dir=$2
prefix=$(mktemp -d /tmp/orbin-install.XXXXXX)
server=
cleanup() {
  [[ $server ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$prefix"
}
trap cleanup EXIT

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
# lib/<multiarch triplet> on Debian, lib elsewhere.
pc_file=$(find "$prefix" -name orbin_api.pc)
export PKG_CONFIG_PATH=${pc_file%/*}
cc -Wall -Wextra -Werror "$source_dir/examples/minimal_client.c" $(pkg-config --cflags --libs orbin_api) \
  -o "$prefix/minimal_client"

export ORBIN_PLATFORM_DIR=$prefix/platform
mkdir "$ORBIN_PLATFORM_DIR"
coproc SERVER { exec "$prefix/bin/orbin-server"; }
server=$SERVER_PID
read -r -t 10 ready <&"${SERVER[0]}"
[[ $ready == "orbin-server ready"* ]] || { echo "orbin-server did not start"; exit 1; }
"$prefix/minimal_client"

PYTHONPATH=$prefix/lib/python3/dist-packages /usr/bin/python3 -c '
import mervo.orbin._cmn._orbin_api, mervo.orbin._cmn._tvcl, mervo.orbin._cmn._delf, mervo.orbin._cmn._syslog
print("installed modules import")'
test -x "$prefix/bin/nsferry"
