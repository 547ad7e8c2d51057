#!/usr/bin/env bash
# Runs as root of a throwaway copy of the machine (tests/package_test.sh), in /tmp beside the
# three packages: installs them with dpkg, uses what they installed as a user would, removes
# them, and checks that nothing of theirs is left. Then installs orbin-native once more, with a
# package that holds only the platform's libraries in place of the stand-in.
set -euo pipefail
cd /tmp
packages=(orbin-native liborbin-api-dev orbin-platform-standin)
server=
cleanup() { [[ $server ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null; true; }
trap cleanup EXIT

# Every path where the packages put files, before they come and after they go.
snapshot() { find /etc /usr/bin /usr/include /usr/lib /usr/share/doc /usr/share/man | sort; }
snapshot >before.list

echo "== dpkg -i"
dpkg -i ./*.deb >/dev/null
for p in "${packages[@]}"; do dpkg-query -L "$p"; done | sort -u >installed.list
ldconfig -p | grep -q 'liborbin_api.so.0 ' || { echo "ldconfig does not know liborbin_api.so.0"; exit 1; }

echo "== a client built with pkg-config alone, against the installed orbin-server"
# Installed under /usr, the library is found by the loader: no rpath for the client.
libs=$(pkg-config --libs orbin_api)
[[ $libs != *rpath* ]] || { echo "pkg-config gives an rpath for a system install: $libs"; exit 1; }
cc -Wall -Wextra -Werror minimal_client.c $(pkg-config --cflags --libs orbin_api) -o minimal_client
export ORBIN_PLATFORM_DIR=/tmp/platform
mkdir "$ORBIN_PLATFORM_DIR"
coproc SERVER { exec orbin-server; }
server=$SERVER_PID
ready=
read -r -t 10 ready <&"${SERVER[0]}" || true
[[ $ready == "orbin-server ready"* ]] || { echo "orbin-server did not start"; exit 1; }
./minimal_client

echo "== the CMake package"
mkdir cmake-client
cat >cmake-client/CMakeLists.txt <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(cmake_client C)
find_package(orbin_api 0.1 REQUIRED)
add_executable(minimal_client ../minimal_client.c)
target_link_libraries(minimal_client PRIVATE orbin::orbin_api)
CMAKE
cmake -S cmake-client -B cmake-client/build >/dev/null
cmake --build cmake-client/build >/dev/null
cmake-client/build/minimal_client >/dev/null

echo "== the Python modules, found by Debian's Python"
/usr/bin/python3 -c '
import importlib
for name in ("_orbin_api", "_tvcl", "_delf", "_syslog"):
    module = importlib.import_module("mervo.orbin._cmn." + name)
    assert module.__file__.startswith("/usr/lib/python3/dist-packages/mervo/orbin/_cmn/"), module.__file__
print("the four modules import from /usr/lib/python3/dist-packages")'

echo "== nsferry and the manual pages"
help=$(nsferry --help)
grep -q -- "--addr-pool" <<<"$help" || { echo "nsferry --help lacks its options:"; echo "$help"; exit 1; }
for value in "--app-name NAME" "--src-vrf VRF" "--src-port PORT" "--dst-vrf VRF" "--dst-port PORT" "--addr-pool CIDR"; do
  grep -q -- "$value" <<<"$help" || { echo "nsferry --help lacks '$value':"; echo "$help"; exit 1; }
done
version=$(dpkg-query -W -f='${Version}' orbin-native)
[[ $(nsferry --version) == *"$version"* ]] || { echo "nsferry --version does not print $version"; exit 1; }
echo "nsferry --help names the values; nsferry --version prints $version"
[[ $(man -w nsferry) == /usr/share/man/man1/nsferry.1.gz ]]
page=$(MANWIDTH=200 man nsferry | tr -s ' ')
grep -q "nsferry - relay a TCP port from one VRF network namespace" <<<"$page" ||
  { echo "man nsferry does not show the page:"; echo "$page" | head; exit 1; }
echo "nsferry --help and man nsferry work"
IFS=: read -r _ _ _ _ _ home shell < <(getent passwd _nsferry) ||
  { echo "the package made no user _nsferry"; exit 1; }
[[ $home == /nonexistent && $shell == /usr/sbin/nologin ]] ||
  { echo "_nsferry has the home $home and the shell $shell"; exit 1; }
[[ $(passwd -S _nsferry | cut -d' ' -f2) == L ]] || { echo "_nsferry can log in with a password"; exit 1; }
getent group _nsferry >/dev/null || { echo "the package made no group _nsferry"; exit 1; }
echo "the system user _nsferry is there: no home, no shell, no login"
[[ $(man -w orbin-server) == /usr/share/man/man1/orbin-server.1.gz ]]
page=$(MANWIDTH=200 man orbin-server | tr -s ' ')
grep -q "orbin-server - reference server of the orbin request protocol" <<<"$page" ||
  { echo "man orbin-server does not show the page:"; echo "$page" | head; exit 1; }
echo "man orbin-server works"
# A function's name is a link to its header's page.
[[ $(readlink /usr/share/man/man3/orbin_init_async.3.gz) == orbin_async_api.3.gz &&
   $(man -w orbin_init_async) == /usr/share/man/man3/orbin_async_api.3.gz ]]
page=$(MANWIDTH=200 man orbin_init_async | tr -s ' ')
grep -q "uint32_t orbin_init_async(const orbin_init_params_t \*params);" <<<"$page" ||
  { echo "man orbin_init_async does not show its page:"; echo "$page" | head; exit 1; }
echo "man orbin_init_async works"

cleanup
server=

echo "== dpkg -r, then dpkg --purge"
dpkg -r "${packages[@]}" >/dev/null
left=$(while read -r path; do
  [[ ( -e $path || -L $path ) && ! -d $path ]] && echo "$path"
done <installed.list || true)
[[ -z $left ]] || { echo "files left behind after dpkg -r:"; echo "$left"; exit 1; }
# A package with maintainer scripts stays known to dpkg until it is purged.
dpkg --purge $(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${packages[@]}" 2>/dev/null |
                 awk '$1 == "config-files" {print $2}') >/dev/null
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [[ -z $status || $status == not-installed ]] || { echo "$p is still $status"; exit 1; }
done
snapshot >after.list
diff before.list after.list || { echo "the packages changed the paths above for good"; exit 1; }
! ldconfig -p | grep -q liborbin_api || { echo "ldconfig still lists liborbin_api"; exit 1; }
getent passwd _nsferry >/dev/null || { echo "removal took the system user _nsferry"; exit 1; }
echo "removed without a trace, but for the system user _nsferry, which stays as Debian's do"

echo "== orbin-native with a platform package that holds only the platform's libraries"
# As on a router: a package of the platform's own, made here from the stand-in's libraries,
# provides orbin-platform; nothing of the stand-in's server, headers or Python tree comes along.
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
dpkg-deb -x orbin-platform-standin_*.deb standin
mkdir -p platform-libs/DEBIAN "platform-libs/usr/lib/$triplet"
cp -a standin/usr/lib/"$triplet"/libplatform_*.so.* "platform-libs/usr/lib/$triplet/"
cat >platform-libs/DEBIAN/control <<CONTROL
Package: router-platform-libs
Version: 1.0
Architecture: $(dpkg --print-architecture)
Maintainer: orbin native maintainers <orbin-native@example.org>
Provides: orbin-platform
Description: the router platform's libraries, for the package test
CONTROL
echo "activate-noawait ldconfig" >platform-libs/DEBIAN/triggers
mkdir platform-libs-deb
dpkg-deb --root-owner-group --build platform-libs platform-libs-deb/ >/dev/null
dpkg -i platform-libs-deb/*.deb ./orbin-native_*.deb >/dev/null
unresolved=$(dpkg-query -L orbin-native | while read -r path; do
  [[ -f $path && ( $path == */bin/* || $path == *.so* ) ]] && ldd "$path" | sed -n "s|^|$path: |; /not found/p"
done || true)
[[ -z $unresolved ]] || { echo "libraries not found:"; echo "$unresolved"; exit 1; }
nsferry --help >/dev/null
echo "orbin-native installs beside router-platform-libs; every program, library and module finds its libraries"
dpkg --purge orbin-native router-platform-libs >/dev/null
