#!/bin/sh
# Builds the Debian packages kelvara and rhm-agent (debian/) from a copy of this tree, with
# dpkg-buildpackage -us -uc -b, checks them with lintian (any error fails the build) and, with
# --install-check, installs them on a throwaway copy of this machine's root and uses them there
# (tests/install/deb-install.sh). The packages are left in build/deb/.
#
#   scripts/build-deb.sh [--install-check]
#
# The copy keeps the build out of the tree: dpkg-buildpackage builds in the source folder and
# writes the packages beside it.
set -eu
cd "$(dirname "$0")/.."
check=
case ${1:-} in
--install-check) check=1 ;;
"") ;;
*) echo "usage: scripts/build-deb.sh [--install-check]" >&2; exit 2 ;;
esac

out=build/deb
rm -rf "$out"
mkdir -p "$out/src"
tar --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$out/src"
(cd "$out/src" && dpkg-buildpackage -us -uc -b -j"${KELVARA_JOBS:-$(nproc)}") >"$out/build.log" 2>&1 || {
    tail -n 60 "$out/build.log"
    echo "build-deb: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
    exit 1
}
rm -rf "$out/src"
ls "$out"/*.deb
lintian --fail-on error "$out"/*.changes
[ -z "$check" ] || bash tests/install/deb-install.sh "$out"/kelvara_*.deb "$out"/rhm-agent_*.deb
