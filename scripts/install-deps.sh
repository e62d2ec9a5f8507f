#!/bin/sh
# Installs what building and testing kelvara needs on Debian 12, as root.
# It does nothing when everything is already there, so it is safe to run before every build.
# Besides the packages, it generates the locale de_DE.UTF-8, in which the German reports are tried.
set -eu

packages="cmake ninja-build g++ clang libclang-rt-14-dev pkg-config gettext \
libgtest-dev libgmock-dev nlohmann-json3-dev libnvpair3linux libzfslinux-dev \
mandoc man-db bash-completion valgrind util-linux python3 python3-jsonschema jq \
openssh-client openssh-server libsystemd-dev systemd strace libhwloc-dev libmount-dev \
locales dpkg-dev debhelper lintian"

# The German reports are also tried under a generated de_DE.UTF-8 (tests/i18n).
german_locale() {
    locale -a 2>/dev/null | grep -Eqix 'de_DE\.utf-?8'
}

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && german_locale && exit 0

if [ "$(id -u)" -ne 0 ]; then
    [ -z "$missing" ] || echo "install-deps: missing packages:$missing" >&2
    german_locale || echo "install-deps: the locale de_DE.UTF-8 is not generated" >&2
    echo "install-deps: run this script as root to install what is missing" >&2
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

if [ -n "$missing" ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends $missing
fi

if ! german_locale; then
    # Kept in /etc/locale.gen, so that a later locale-gen (or dpkg-reconfigure locales) keeps it.
    if grep -Eq '^# *de_DE\.UTF-8 UTF-8' /etc/locale.gen; then
        sed -i -E 's/^# *(de_DE\.UTF-8 UTF-8)/\1/' /etc/locale.gen
    elif ! grep -Eq '^de_DE\.UTF-8 UTF-8' /etc/locale.gen; then
        echo 'de_DE.UTF-8 UTF-8' >>/etc/locale.gen
    fi
    locale-gen
fi
