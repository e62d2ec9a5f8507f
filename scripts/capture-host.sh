#!/bin/sh
# Captures this machine as the live agent sees it: copies exactly the files, directories and
# links under /sys and /proc that the reader uses (rhm-agent --live --list-files) into DIR, so
# that KELVARA_PLATFORM with a live agent whose root is DIR reports the machine anywhere.
#
#   capture-host.sh [-p N] [-a RHM_AGENT] [-r ROOT] DIR
#
#   -p N           keep only the first N processes (by pid), which keeps a capture small
#   -a RHM_AGENT   the rhm-agent to ask (default: rhm-agent on PATH)
#   -r ROOT        capture the host already captured under ROOT (default: this machine, /)
#
# Run as root to see every process's bindings; as another user, other users' processes are
# left out where the kernel hides them. DIR must not exist yet, or be empty. Names with blanks
# or any other byte but NUL are copied as they are; a /proc file that went away meanwhile is
# left out; an entry that cannot be copied is told, the others are copied, and the status is 1.
set -eu

max=
agent=rhm-agent
root=
while getopts p:a:r: option; do
    case $option in
    p) max=$OPTARG ;;
    a) agent=$OPTARG ;;
    r) root=$(cd "$OPTARG" && pwd) ;;
    *) echo "usage: capture-host.sh [-p N] [-a RHM_AGENT] [-r ROOT] DIR" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[ $# = 1 ] || { echo "usage: capture-host.sh [-p N] [-a RHM_AGENT] [-r ROOT] DIR" >&2; exit 2; }
dir=$1
if [ -e "$dir" ] && [ -n "$(ls -A "$dir")" ]; then
    echo "capture-host.sh: $dir is not empty" >&2
    exit 2
fi
mkdir -p "$dir"

list=$(mktemp) || exit 2
trap 'rm -f "$list" "$list.kept"' EXIT
"$agent" --live ${root:+--root "$root"} --list-files >"$list"

# The processes kept: the first N pids, and the one that /proc/self named (the lister).
keep=$(awk -v max="$max" '
    $1 == "l" && $2 == "proc/self" { self = $3 }
    { if (split($2, p, "/") >= 2 && p[1] == "proc" && p[2] ~ /^[0-9]+$/) pids[p[2]] = 1 }
    END {
        n = 0
        for (pid in pids) sorted[n++] = pid + 0
        for (i = 0; i < n; i++) for (j = i + 1; j < n; j++)
            if (sorted[j] < sorted[i]) { t = sorted[i]; sorted[i] = sorted[j]; sorted[j] = t }
        for (i = 0; i < n; i++) if (max == "" || i < max || sorted[i] == self) print sorted[i]
    }' "$list")

# /proc/self named the lister, which has exited: what was read through it (mounts, network) is
# copied from /proc/self of this capture, the same namespaces; its own status is not kept.
self=$(awk '$1 == "l" && $2 == "proc/self" { print $3 }' "$list")

# Each entry on its own: one that cannot be copied is told and the rest are copied still.
failed=0
awk -v keep="$keep" '
    BEGIN { split(keep, k, "\n"); for (i in k) kept[k[i]] = 1 }
    { if (split($2, p, "/") >= 2 && p[1] == "proc" && p[2] ~ /^[0-9]+$/ && !(p[2] in kept)) next; print }
' "$list" >"$list.kept" || exit 2
while read -r kind word target_word; do
    # Blanks, control bytes and any other byte but NUL come as \0ooo: printf %b gives them back
    # (the x keeps a newline at the end of a name).
    path=$(printf '%bx' "$word") && path=${path%x}
    target=$(printf '%bx' "$target_word") && target=${target%x}
    # The list names paths inside the root; anything else is not copied.
    case /$path/ in */../* | *//*) continue ;; esac
    case $path in */*) parent=${path%/*} ;; *) parent=. ;; esac
    case $kind in
    d) mkdir -p "$dir/$path" || failed=1 ;;
    f)
        from=$root/$path
        case $path in
        "proc/$self/status" | "proc/$self/task/"*) continue ;;
        "proc/$self/"*) [ -n "$root" ] || from=/proc/self/${path#"proc/$self/"} ;;
        esac
        mkdir -p "$dir/$parent" || { failed=1; continue; }
        # A file that went away since the listing is left out, as the reader leaves it out;
        # one still there that cannot be read is told.
        if ! cat "$from" >"$dir/$path" 2>/dev/null; then
            rm -f "$dir/$path"
            [ ! -e "$from" ] || { echo "capture-host.sh: cannot copy $from" >&2; failed=1; }
        fi
        ;;
    l)
        mkdir -p "$dir/$parent" || { failed=1; continue; }
        [ -L "$dir/$path" ] || [ -e "$dir/$path" ] || ln -s -- "$target" "$dir/$path" || failed=1
        ;;
    esac
done <"$list.kept"

# git keeps no empty directory; the reader passes over names that begin with a dot.
find "$dir" -type d -empty -exec touch {}/.keep \;
echo "captured $(find "$dir" -type f | wc -l) files into $dir"
if [ "$failed" != 0 ]; then
    echo "capture-host.sh: some entries could not be copied (see above)" >&2
    exit 1
fi
