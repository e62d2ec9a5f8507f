#!/bin/sh
# Installs what building and testing kelvara needs on Debian 12, as root.
# It does nothing when everything is already there, so it is safe to run before every build.
set -eu

packages="cmake ninja-build g++ clang libclang-rt-14-dev pkg-config gettext \
libgtest-dev libgmock-dev nlohmann-json3-dev libnvpair3linux libzfslinux-dev \
mandoc man-db bash-completion valgrind util-linux python3 python3-jsonschema jq \
openssh-client openssh-server libsystemd-dev systemd strace libhwloc-dev libmount-dev"

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages:$missing; run this script as root to install them" >&2
    exit 1
fi

# libnvpair lives in Debian's contrib component, which a minimal install does not enable.
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    if ! grep -Eq '^Components:.*\bcontrib\b' /etc/apt/sources.list.d/debian.sources; then
        sed -i -E '/^Components:/ s/$/ contrib/' /etc/apt/sources.list.d/debian.sources
    fi
elif [ -f /etc/apt/sources.list ]; then
    if ! grep -Eq '^deb .* contrib' /etc/apt/sources.list; then
        sed -i -E '/^deb / s/ main( |$)/ main contrib\1/' /etc/apt/sources.list
    fi
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing
