#!/usr/bin/env bash
# Builds the Debian packages from the build, checks them with lintian (no error allowed), and
# uses them for real without touching the machine: in a private mount namespace a
# copy-on-write overlay is laid over the whole file system, and inside it (chroot) dpkg
# installs the three packages, tests/package_use.sh uses them as a user would, and dpkg
# removes them again. The overlay's writes live in a tmpfs of that namespace, so they vanish
# with it; neither the machine nor the suites running beside this one ever see them.
set -euo pipefail
build_dir=$1 source_dir=$2
[[ $(id -u) -eq 0 ]] || { echo "package test: needs root (mount namespace, overlay, dpkg)"; exit 77; }
work=$(mktemp -d /tmp/orbin-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/debs" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
debs=("$work"/debs/*.deb)
printf '%s\n' "${debs[@]##*/}"
[[ ${#debs[@]} -eq 3 ]] || { echo "expected three packages"; exit 1; }

echo "== the development package asks for the platform's development files by a virtual name"
dev_depends=$(dpkg-deb -f "$work"/debs/liborbin-api-dev_*.deb Depends | tr -d ' ')
standin_provides=$(dpkg-deb -f "$work"/debs/orbin-platform-standin_*.deb Provides | tr -d ' ')
[[ ,$dev_depends, == *,orbin-platform-dev,* && $dev_depends != *standin* ]] ||
  { echo "liborbin-api-dev depends on: $dev_depends"; exit 1; }
[[ ,$standin_provides, == *,orbin-platform-dev,* ]] ||
  { echo "orbin-platform-standin provides only: $standin_provides"; exit 1; }

echo "== lintian"
lintian --fail-on error "${debs[@]}" 2>&1 | { grep -v '^running with root privileges' || true; }

# Runs in the private mount namespace: the overlay, the file systems a system needs, the
# packages and the use script, then the use script inside the overlay as its root.
in_overlay() {
  local work=$1 source_dir=$2 root=$1/root layers=$1/layers
  mkdir "$root" "$layers"
  mount -t tmpfs orbin-package "$layers"
  mkdir "$layers/upper" "$layers/work"
  mount -t overlay orbin-package -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount --rbind /sys "$root/sys"
  mount -t tmpfs orbin-package "$root/tmp"
  mount -t tmpfs orbin-package "$root/run"
  cp "$work"/debs/*.deb "$source_dir/examples/minimal_client.c" "$source_dir/tests/package_use.sh" "$root/tmp/"
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    /bin/bash /tmp/package_use.sh
}
unshare --mount --propagation private /bin/bash -euo pipefail -c "$(declare -f in_overlay); in_overlay \"\$@\"" \
  in_overlay "$work" "$source_dir"
