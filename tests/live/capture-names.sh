#!/usr/bin/env bash
# capture-host.sh copies every name the reader lists, whatever bytes it holds but NUL (an
# interrupt's handlers are directories named as drivers please: "PCIe PME"), goes on past a
# file that went away since the listing, and the capture reports as the host it was taken from.
#
#   capture-names.sh CAPTURE_SCRIPT RHM_AGENT KELVARA HOSTS_DIR
set -u
capture=$1
agent=$2
kelvara=$3
hosts=$(cd "$4" && pwd)
. "$(dirname "$0")/live-lib.sh"
export LC_ALL=C

names=('PCIe PME' $'tab\there' $'new\nline' 'back\slash' $'\xc3\xbcber' 'end ')
cp -r "$hosts/single-node" "$work/host"
# Pinned to one CPU, the interrupt's handlers are read, and so listed.
echo 1 >"$work/host/proc/irq/11/smp_affinity_list"
for name in "${names[@]}"; do
    mkdir "$work/host/proc/irq/11/$name"
done
sh "$capture" -a "$agent" -r "$work/host" "$work/copy" >/dev/null || fail "capture failed"
for name in "${names[@]}"; do
    [ -d "$work/copy/proc/irq/11/$name" ] || fail "handler \"$name\" not copied"
done
platform() {
    printf '{"domains": [{"name": "tiny", "boards": [0]}], "agents": {"tiny": {"source": "live", "root": "%s"}}}\n' "$1"
}
platform "$work/host" >"$work/host.json"
platform "$work/copy" >"$work/copy.json"
KELVARA_PLATFORM=$work/host.json "$kelvara" -d tiny >"$work/original" 2>&1
KELVARA_PLATFORM=$work/copy.json "$kelvara" -d tiny >"$work/copied" 2>&1
cmp -s "$work/original" "$work/copied" || fail "the capture reports otherwise: $(diff "$work/original" "$work/copied" | head -5)"

# A lister that names a file gone by now, first: everything after it is copied still.
mkdir -p "$work/moving/proc/7"
echo x >"$work/moving/proc/7/b"
cat >"$work/lister" <<'LISTER'
#!/bin/sh
printf 'f proc/5/status\nd proc/7/a\\0040b\nf proc/7/b\nl proc/7/c\\0012 b\n'
LISTER
chmod +x "$work/lister"
sh "$capture" -a "$work/lister" -r "$work/moving" "$work/moved" >/dev/null 2>"$work/err" ||
    fail "a vanished file stopped the capture: $(cat "$work/err")"
[ -d "$work/moved/proc/7/a b" ] && [ -f "$work/moved/proc/7/b" ] && [ -L "$work/moved/proc/7/c"$'\n' ] &&
    [ ! -e "$work/moved/proc/5/status" ] || fail "not all copied: $(find "$work/moved" | sort)"

finish "capture names: ok"
