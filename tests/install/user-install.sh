#!/usr/bin/env bash
# An ordinary user installs the build into a prefix of their own, with the very command that the
# README gives:
#
#   cmake --install BUILD --prefix "$HOME/.local"
#
# It succeeds, says that the catalogue (whose place is the C library's directory, root's) was left
# out, writes nothing outside the prefix, and the installed kelvara reports from there.
#
#   user-install.sh BUILD_DIR LOCALEDIR
#
# The user is uid and gid 65534 with a temporary HOME. Becoming them needs root and setpriv(1);
# without either, or when that user could write LOCALEDIR after all, the test exits 77 (skipped).
# An ordinary user owns their build folder; this one is root's, perhaps in a folder that others
# cannot enter, so the user installs with the one privilege of reading any file
# (CAP_DAC_READ_SEARCH, which grants no write), and the one file that cmake --install writes
# there, install_manifest.txt, is handed to the user for the run.
set -u
build_dir=$1
localedir=$2
uid=65534

. "$(dirname "$0")/../support/test-lib.sh"
[ "$(id -u)" = 0 ] || skip "becoming an ordinary user needs root"
command -v setpriv >/dev/null || skip "setpriv(1) is not installed"
as_user() {
    setpriv --reuid "$uid" --regid "$uid" --clear-groups -- "$@"
}
as_reader() {
    setpriv --reuid "$uid" --regid "$uid" --clear-groups \
        --inh-caps +dac_read_search --ambient-caps +dac_read_search -- "$@"
}
existing=$localedir
while [ ! -e "$existing" ]; do existing=$(dirname "$existing"); done
as_user test -w "$existing" && skip "uid $uid can write the catalogue directory $existing"

home=$(mktemp -d "${TMPDIR:-/tmp}/kelvara-home.XXXXXX") || exit 1
manifest=$build_dir/install_manifest.txt
trap 'rm -rf "$home" "$manifest"' EXIT
chown "$uid:$uid" "$home"
chmod 755 "$home"
rm -f "$manifest"
install -o "$uid" -g "$uid" -m 644 /dev/null "$manifest"

# The README's command, word for word, in the user's login environment.
as_reader env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" bash -c \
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
