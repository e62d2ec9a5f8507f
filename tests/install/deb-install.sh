#!/usr/bin/env bash
# Installs the built packages with dpkg as an administrator would, on a throwaway copy of this
# machine's root (an overlay over / in a private mount namespace, its changes kept in a temporary
# folder), and uses them there: kelvara reports, kelvara-export writes a document, the pages
# render, systemd finds the units and has the socket enabled (offline: no service manager runs in
# the copy, so nothing is started), and the packages purge cleanly. Nothing of the real root changes.
#
#   deb-install.sh KELVARA_DEB RHM_AGENT_DEB
#
# Needs root, unshare(1) and overlayfs.
set -u
# shellcheck source=../support/test-lib.sh
. "$(dirname "$0")/../support/test-lib.sh"

if [ -z "${KELVARA_DEB_ROOT:-}" ]; then
    [ $# = 2 ] || { echo "usage: deb-install.sh KELVARA_DEB RHM_AGENT_DEB" >&2; exit 2; }
    [ "$(id -u)" = 0 ] || { echo "deb-install: installing packages needs root" >&2; exit 1; }
    work_dir deb
    mkdir "$work/upper" "$work/overlay-work" "$work/root"
    cp "$1" "$2" "$work/"
    KELVARA_DEB_ROOT=$work unshare --mount --propagation private bash "$0" \
        "$work/$(basename "$1")" "$work/$(basename "$2")"
    exit $?
fi

work=$KELVARA_DEB_ROOT
root=$work/root
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work" "$root" ||
    { echo "deb-install: cannot mount an overlay over /"; exit 1; }
mount --bind /proc "$root/proc"
mount --bind /dev "$root/dev"
# A /run of its own: no service manager is seen running, so the maintainer scripts start nothing.
for dir in run tmp; do
    mount -t tmpfs tmpfs "$root/$dir"
done
cp "$1" "$2" "$root/tmp/"

in_root() {
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C HOME=/root "$@"
}
step() {
    local what=$1
    shift
    if ! in_root "$@" >"$work/step.out" 2>&1; then
        fail "$what: $*:"
        sed 's/^/    /' "$work/step.out"
        return 1
    fi
}

step "installing" dpkg -i "/tmp/$(basename "$1")" "/tmp/$(basename "$2")" || exit 1
test_label=FAIL
step "kelvara" sh -c 'kelvara sb0 >/tmp/sb0.out' &&
    { grep -q '^dom1      SB0    0 ' "$root/tmp/sb0.out" || fail "kelvara sb0 printed no row of SB0"; }
step "kelvara-export" sh -c 'kelvara-export sb0 | python3 -m json.tool >/dev/null'
step "the sample platform" sh -c 'KELVARA_PLATFORM=/usr/share/kelvara/sample-platform.json kelvara sb0 | cmp - /tmp/sb0.out'
step "rhm-agent" rhm-agent --version
for page in kelvara kelvara-export rhm-agent; do
    step "man $page" sh -c "man $page | grep -q '^NAME'"
done
step "the German catalogue" sh -c 'LANGUAGE=de LC_ALL=C.UTF-8 kelvara -h 2>&1 | grep -q "^Aufruf:"'
# systemctl cat asks the running service manager, which a chroot never has; systemd-analyze
# unit-files resolves each unit to its file the same way, offline.
step "systemd-analyze unit-files" sh -c 'systemd-analyze unit-files >/tmp/unit-files'
for unit in rhm-agent.service rhm-agent.socket; do
    file=$(sed -n "s|^ids: $unit → ||p" "$root/tmp/unit-files")
    [ -n "$file" ] && [ -f "$root$file" ] || { fail "systemd finds no file for $unit"; continue; }
    cat "$root$file" >>"$work/units"
done
grep -q '^ExecStart=/usr/sbin/rhm-agent$' "$work/units" || fail "rhm-agent.service does not start /usr/sbin/rhm-agent"
grep -q '^ListenStream=/run/kelvara/agent.sock$' "$work/units" || fail "rhm-agent.socket listens on no socket"
state=$(in_root systemctl is-enabled rhm-agent.socket 2>&1)
[ "$state" = enabled ] || fail "rhm-agent.socket is $state after installation, not enabled"
step "systemd-analyze verify" systemd-analyze verify rhm-agent.socket rhm-agent.service
step "purging" dpkg --purge rhm-agent kelvara
left=$(cd "$root" && ls -d usr/bin/kelvara usr/sbin/rhm-agent lib/systemd/system/rhm-agent.* \
    etc/systemd/system/sockets.target.wants/rhm-agent.socket 2>/dev/null)
[ -z "$left" ] || fail "left after purging: $left"
finish "installed the packages on a copy of this root with dpkg, used them and purged them: ok"
