#!/usr/bin/env bash
# An ordinary user installs the build into a prefix of their own, with the very command that the
# README gives:
#
#   cmake --install BUILD --prefix "$HOME/.local"
#
# It succeeds, says that the catalogue (whose place is the C library's directory, root's) was left
# out, writes nothing outside the prefix, and the installed kelvara reports from there.
#
#   user-install.sh BUILD_DIR LOCALEDIR SOURCE_DIR
#
# The user is uid and gid 65534 with a temporary HOME. Becoming them needs root and setpriv(1);
# without either, or when that user could write LOCALEDIR after all, the test exits 77 (skipped).
# An ordinary user owns their build folder; this one is root's, so the one file that cmake
# --install writes there, install_manifest.txt, is handed to the user for the run. The build and
# source folders may lie in a folder that others cannot enter (a clone under /root): the test then
# runs in a private mount namespace in which each such folder on their paths is an enterable
# tmpfs holding only the way on, bound from the real one (open_path). Nothing is copied, and the
# folders themselves keep their own modes.
set -u
build_dir=$1
localedir=$2
source_dir=$3
uid=65534

. "$(dirname "$0")/../support/test-lib.sh"
[ "$(id -u)" = 0 ] || skip "becoming an ordinary user needs root"
command -v setpriv >/dev/null || skip "setpriv(1) is not installed"
as_user() {
    setpriv --reuid "$uid" --regid "$uid" --clear-groups -- "$@"
}

# open_path DIR: makes every folder above DIR enterable by the user, in this mount namespace.
declare -A opened=()
open_path() {
    local above="" rest=${1#/} part next here
    while [ -n "$rest" ]; do
        part=${rest%%/*}
        [ "$part" = "$rest" ] && rest="" || rest=${rest#*/}
        here=$above/$part
        next=${rest%%/*}
        if [ -n "$rest" ] && [ -z "${opened[$here]:-}" ] && ! as_user test -x "$here"; then
            opened[$here]=$(mktemp -d "${TMPDIR:-/tmp}/kelvara-real.XXXXXX") || exit 1
            mount --bind "$here" "${opened[$here]}" && mount -t tmpfs -o mode=755 tmpfs "$here" ||
                { echo "cannot open $here for uid $uid"; exit 1; }
        fi
        if [ -n "$rest" ] && [ -n "${opened[$here]:-}" ] && [ ! -e "$here/$next" ]; then
            mkdir "$here/$next" && mount --bind "${opened[$here]}/$next" "$here/$next" ||
                { echo "cannot open $here/$next for uid $uid"; exit 1; }
        fi
        above=$here
    done
}
if [ -z "${KELVARA_USER_INSTALL_NAMESPACE:-}" ] &&
    ! { as_user test -r "$build_dir/cmake_install.cmake" && as_user test -r "$source_dir/CMakeLists.txt"; }; then
    command -v unshare >/dev/null || skip "uid $uid cannot read $build_dir, and unshare(1) is not installed"
    KELVARA_USER_INSTALL_NAMESPACE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
if [ -n "${KELVARA_USER_INSTALL_NAMESPACE:-}" ]; then
    open_path "$source_dir"
    open_path "$build_dir"
    as_user test -r "$build_dir/cmake_install.cmake" ||
        { echo "uid $uid cannot read $build_dir/cmake_install.cmake"; exit 1; }
fi
existing=$localedir
while [ ! -e "$existing" ]; do existing=$(dirname "$existing"); done
as_user test -w "$existing" && skip "uid $uid can write the catalogue directory $existing"

home=$(mktemp -d "${TMPDIR:-/tmp}/kelvara-home.XXXXXX") || exit 1
manifest=$build_dir/install_manifest.txt
# The real folders bound by open_path are only unmounted and removed when empty, never emptied.
trap 'rm -rf "$home" "$manifest"
for real in "${opened[@]}"; do umount "$real" && rmdir "$real"; done' EXIT
chown "$uid:$uid" "$home"
chmod 755 "$home"
rm -f "$manifest"
install -o "$uid" -g "$uid" -m 644 /dev/null "$manifest"

# The README's command, word for word, in the user's login environment.
as_user env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" bash -c \
    'cd && cmake --install "$1" --prefix "$HOME/.local"' bash "$build_dir" >"$home/install.log" 2>&1
status=$?
if [ "$status" != 0 ]; then
    fail "cmake --install --prefix \$HOME/.local as uid $uid: status $status"
    sed 's/^/    /' "$home/install.log"
    exit 1
fi
grep -q "message catalogues are not installed" "$home/install.log" ||
    fail "the installation does not say that the catalogue was left out"
grep -q "systemd units are not installed: $home/.local is under your home folder" "$home/install.log" ||
    fail "the installation does not say that the units were left out"

prefix=$home/.local
for file in bin/kelvara share/man/man1/kelvara.1 share/bash-completion/completions/kelvara \
    share/kelvara/sample-platform.json; do
    [ -f "$prefix/$file" ] || fail "\$HOME/.local/$file is not installed"
done
while read -r file; do
    case $file in
    "$prefix"/*) ;;
    *) fail "installed outside the prefix: $file" ;;
    esac
done <"$manifest"
[ -s "$manifest" ] || fail "the installation lists no file"
! grep -q '/systemd/' "$manifest" || fail "systemd units installed under \$HOME/.local: $(grep /systemd/ "$manifest")"

out=$(as_user env -i LC_ALL=C HOME="$home" "$prefix/bin/kelvara" sb0 2>&1)
status=$?
[ "$status" = 0 ] && grep -q '^dom1      SB0 ' <<<"$out" ||
    fail "the user's installed kelvara sb0: status $status, output:
$(sed 's/^/    /' <<<"$out")"

finish "installed as uid $uid into \$HOME/.local without the catalogue: ok"
