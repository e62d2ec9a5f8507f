#!/usr/bin/env bash
# Runs kelvara in every language of po/LINGUAS with the freshly built catalogues and checks that
# every report type is translated and that its tables stay aligned, counted in display columns;
# then checks a few texts of the German catalogue word for word, and the texts of the platform
# layer's and of rhm-agent's own catalogues.
#
#   translated-reports.sh KELVARA LOCALE_BUILD_DIR SYSTEM_LOCALEDIR PO_DIR COLUMN_CHECK DATA_DIR
#                         RHM_AGENT
#
# kelvara binds no catalogue directory, so the C library finds its catalogue only in its own
# directory (SYSTEM_LOCALEDIR). The test therefore runs in a private mount namespace in which the
# build's locale folder is mounted over that directory; without root or unshare(1) it says so and
# exits 77, which CTest counts as skipped.
#
# A language is chosen as an operator would: LANGUAGE=LANG under the locale C.UTF-8 (the C library
# ignores LANGUAGE under the plain C locale); for German a generated de_DE.UTF-8 is tried as well.
set -u
# shellcheck source=../support/test-lib.sh
. "$(dirname "$0")/../support/test-lib.sh"
kelvara=$1
locale_build_dir=$2
system_localedir=$3
po_dir=$4
column_check=$5
data_dir=$6
rhm_agent=$7

if [ -z "${KELVARA_I18N_NAMESPACE:-}" ]; then
    [ "$(id -u)" = 0 ] || skip "mounting the catalogue in a private mount namespace needs root"
    command -v unshare >/dev/null || skip "unshare(1) is not installed"
    unshare --mount true 2>/dev/null || skip "no private mount namespace can be made here"
    [ -d "$system_localedir" ] || skip "the catalogue directory $system_localedir does not exist"
    locale -a 2>/dev/null | grep -Eqix 'c\.utf-?8' || skip "the locale C.UTF-8 is not available"
    KELVARA_I18N_NAMESPACE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi

mount --bind "$locale_build_dir" "$system_localedir" ||
    skip "cannot mount the catalogue over $system_localedir"

work_dir i18n
unset LANG LANGUAGE $(env | sed -n 's/^\(LC_[A-Z_]*\)=.*/\1/p') KELVARA_PLATFORM KELVARA_REQUEST_LOG

# The catalogue's original texts, from which the checker tells headings from rows.
msgen "$po_dir/ORVL_QMX.pot" 2>/dev/null | msgexec 0 >"$work/catalogue" 2>/dev/null
[ -s "$work/catalogue" ] || { echo "cannot read the texts of $po_dir/ORVL_QMX.pot"; exit 1; }
languages=$(grep -v '^#' "$po_dir/LINGUAS" | tr -s ' \t' '\n' | grep -v '^$')
[ -n "$languages" ] || { echo "$po_dir/LINGUAS names no language"; exit 1; }

test_label=FAIL

# run NAME PLATFORM LOCALE-SETTINGS... -- ARGUMENTS...: output in $work/NAME.{out,err,status};
# kelvara runs, or $program where it is set.
run() {
    local name=$1 platform=$2
    shift 2
    local settings=()
    while [ "$1" != -- ]; do
        settings+=("$1")
        shift
    done
    shift
    [ "$platform" = builtin ] || settings+=("KELVARA_PLATFORM=$data_dir/$platform")
    env "${settings[@]}" "${program:-$kelvara}" "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null
    echo $? >"$work/$name.status"
}

# The reports: each in English and in every language, compared table by table. The built-in
# platform has dom1 with SB0 to SB3 and dom2 with SB4 to SB6; drain-platform.json adds drained
# memory.
cases='
builtin             sb0
builtin             -d dom1
builtin             sb0 sb4
builtin             -p byboard sb0 sb1 sb4
builtin             -p query sb0
builtin             -p force sb4
drain-platform.json sb0
drain-platform.json sb1 sb0
drain-platform.json sb0 sb1 sb2
drain-platform.json -p byboard sb1 sb0 sb2
drain-platform.json -p query sb0
drain-platform.json -p force sb1
'
for lang in $languages; do
    while read -r platform args; do
        [ -n "$platform" ] || continue
        label="$lang, $platform: kelvara $args"
        # shellcheck disable=SC2086
        run en "$platform" LC_ALL=C -- $args
        # shellcheck disable=SC2086
        run tr "$platform" LC_ALL=C.UTF-8 LANGUAGE="$lang" -- $args
        if ! cmp -s "$work/en.status" "$work/tr.status"; then
            fail "$label: exit status $(cat "$work/en.status") in English, $(cat "$work/tr.status") translated"
            continue
        fi
        if [ "$(cat "$work/en.status")" != 0 ]; then
            fail "$label: exit status $(cat "$work/en.status"):"
            sed 's/^/    /' "$work/en.err"
            continue
        fi
        if cmp -s "$work/en.out" "$work/tr.out"; then
            fail "$label: the report is the English one; the catalogue was not used"
            continue
        fi
        if result=$("$column_check" "$work/catalogue" "$work/en.out" "$work/tr.out"); then
            echo "ok: $label: $result"
        else
            fail "$label:"
            echo "$result" | sed 's/^/    /'
            echo "    translated report:"
            sed 's/^/    | /' "$work/tr.out"
        fi
    done <<<"$cases"
done

# The German catalogue, word for word: headings, the usage and messages.
run de builtin LC_ALL=C.UTF-8 LANGUAGE=de -- sb0 sb4
for word in Domäne Zustand Nutzung Speicher Basis- adresse perm. E/A-Geräte Ressource; do
    grep -qF -- "$word" "$work/de.out" || fail "no \"$word\" in the German report of sb0 sb4"
done
run de builtin LC_ALL=C.UTF-8 LANGUAGE=de -- -p query sb0
grep -qF -- "Abfr.  Nutzung:Grund" "$work/de.out" || fail "no \"Abfr.\" column in the German query report of sb0"
run de drain-platform.json LC_ALL=C.UTF-8 LANGUAGE=de -- sb0 sb1
for word in "Laufende Räumung:" "Ziel-" entfernt verbleibend; do
    grep -qF -- "$word" "$work/de.out" || fail "no \"$word\" in the German drain report of sb0 sb1"
done

# check_message NAME STATUS MESSAGE: the first line on standard error of run NAME (MESSAGE is a
# pattern), and its status.
check_message() {
    # shellcheck disable=SC2053
    [[ $(head -n 1 "$work/$1.err") == $3 && $(cat "$work/$1.status") == "$2" ]] ||
        fail "$1: not the German message \"$3\" with status $2, but status $(cat "$work/$1.status"):
$(sed 's/^/    /' "$work/$1.err")"
}
run with-d builtin LC_ALL=C.UTF-8 LANGUAGE=de -- -d dom1 sb0
check_message with-d 2 "Board-IDs können nicht zusammen mit -d angegeben werden."
run no-domain builtin LC_ALL=C.UTF-8 LANGUAGE=de -- sb14
check_message no-domain 0 "SB14 gehört zu keiner Domäne"
if [ -w /dev/full ]; then
    env LC_ALL=C.UTF-8 LANGUAGE=de "$kelvara" sb0 >/dev/full 2>"$work/full.err" </dev/null
    echo $? >"$work/full.status"
    # The reason is the C library's, whose own catalogue the mount hides.
    check_message full 7 "Schreiben in die Standardausgabe fehlgeschlagen: ?*"
fi

# Usage and messages.
run de builtin LC_ALL=C.UTF-8 LANGUAGE=de -- -h
[ "$(head -n 1 "$work/de.out")" = "Aufruf:" ] && [ "$(cat "$work/de.status")" = 2 ] ||
    fail "kelvara -h: the German usage does not begin with \"Aufruf:\" or the status is not 2"
run de builtin LC_ALL=C.UTF-8 LANGUAGE=de -- -p sideways sb0
[ "$(head -n 1 "$work/de.err")" = "Ungültiger Berichtstyp." ] && [ "$(cat "$work/de.status")" = 2 ] ||
    fail "kelvara -p sideways sb0: no German message \"Ungültiger Berichtstyp.\" with status 2"

# The platform layer's texts and rhm-agent's come from catalogues of their own (text domains
# kelvara-platform and rhm-agent) beside the program's. Each case runs in English (LC_ALL=C) and
# in German, and the whole stream must match the pattern of its language; only what the texts
# name (key paths, file names, the JSON parser's detail, the C library's reason, whose catalogue
# the mount hides) stays as it is.
unknown_key=$work/unknown-key.json
printf '{"domains": [{"name": "dom1", "boards": [0], "colour": 1}]}\n' >"$unknown_key"
bad_json=$work/bad-json.json
printf '{"domains": [1,,2]}\n' >"$bad_json"
missing=$work/no-such-platform.json
mkdir -p "$work/a-folder"

# check_texts NAME PROGRAM STATUS STREAM ENGLISH GERMAN SETTINGS... -- ARGUMENTS...: ENGLISH and
# GERMAN are [[ == ]] patterns of the whole stream, without its last newline.
check_texts() {
    local name=$1 program=$2 status=$3 stream=$4 english=$5 german=$6
    shift 6
    local settings=() lang pattern text
    while [ "$1" != -- ]; do
        settings+=("$1")
        shift
    done
    shift
    for lang in C de; do
        if [ "$lang" = C ]; then
            run "$name.$lang" builtin LC_ALL=C "${settings[@]}" -- "$@"
            pattern=$english
        else
            run "$name.$lang" builtin LC_ALL=C.UTF-8 LANGUAGE=de "${settings[@]}" -- "$@"
            pattern=$german
        fi
        text=$(cat "$work/$name.$lang.$stream")
        # shellcheck disable=SC2053  # the expected text is a pattern
        [[ $text == $pattern && $(cat "$work/$name.$lang.status") == "$status" ]] ||
            fail "$name, LANGUAGE=$lang: not status $status and on standard ${stream/err/error}:
$(echo "$pattern" | sed 's/^/    | /')
but status $(cat "$work/$name.$lang.status") and:
$(sed 's/^/    | /' "$work/$name.$lang.$stream")"
    done
}
# Literal text in a pattern: [ and ] quoted.
literal() {
    local text=$1
    text=${text//\[/\\[}
    printf '%s' "${text//\]/\\]}"
}

check_texts platform-missing "$kelvara" 1 err \
    "kelvara: platform file $(literal "$missing"): cannot read: ?*
No domain configuration available" \
    "kelvara: Plattformdatei $(literal "$missing"): kann nicht gelesen werden: ?*
Keine Domänenkonfiguration verfügbar" \
    KELVARA_PLATFORM="$missing" -- sb0
ssh_user=$work/ssh-user.json
printf '{"domains": [{"name": "dom1", "boards": [0]}], "agents": {"dom1": {"address": "ssh:a b@h"}}}\n' >"$ssh_user"
check_texts platform-ssh-user "$kelvara" 1 err \
    "kelvara: platform file $(literal "$ssh_user"): agents.dom1.address: $(literal "must be unix:PATH, tcp:HOST:PORT or ssh:[USER@]HOST[:PORT]"): the user holds a space or a control character
No domain configuration available" \
    "kelvara: Plattformdatei $(literal "$ssh_user"): agents.dom1.address: $(literal "muss unix:PFAD, tcp:HOST:PORT oder ssh:[BENUTZER@]HOST[:PORT] sein"): der Benutzername darf kein Leer- oder Steuerzeichen enthalten
Keine Domänenkonfiguration verfügbar" \
    KELVARA_PLATFORM="$ssh_user" -- sb0
check_texts platform-folder "$kelvara" 1 err \
    "kelvara: platform file $(literal "$work/a-folder"): cannot read: ?*
Invalid domain specified" \
    "kelvara: Plattformdatei $(literal "$work/a-folder"): kann nicht gelesen werden: ?*
Ungültige Domäne angegeben" \
    KELVARA_PLATFORM="$work/a-folder" -- -d dom1
check_texts platform-unknown-key "$kelvara" 1 err \
    "kelvara: platform file $(literal "$unknown_key"): domains\[0\].colour: unknown key
No domain configuration available" \
    "kelvara: Plattformdatei $(literal "$unknown_key"): domains\[0\].colour: unbekannter Schlüssel
Keine Domänenkonfiguration verfügbar" \
    KELVARA_PLATFORM="$unknown_key" -- sb0
check_texts platform-bad-json "$kelvara" 1 err \
    "kelvara: platform file $(literal "$bad_json"): invalid JSON at line 1, column 16: syntax error ?*
No domain configuration available" \
    "kelvara: Plattformdatei $(literal "$bad_json"): ungültiges JSON in Zeile 1, Spalte 16: syntax error ?*
Keine Domänenkonfiguration verfügbar" \
    KELVARA_PLATFORM="$bad_json" -- sb0
mkfifo "$work/log-fifo"
check_texts request-log "$kelvara" 0 err \
    "kelvara: request log $(literal "$work/log-fifo"): not a regular file" \
    "kelvara: Anfrageprotokoll $(literal "$work/log-fifo"): keine reguläre Datei" \
    KELVARA_REQUEST_LOG="$work/log-fifo" -- sb0
check_texts agent-unknown-option "$rhm_agent" 2 err \
    "rhm-agent: unknown option '--bogus'
Try 'rhm-agent --help'." \
    "rhm-agent: unbekannte Option „--bogus“
„rhm-agent --help“ gibt weitere Informationen." \
    -- --bogus
# The reason comes from the transport's address parser, in the platform layer's domain.
check_texts agent-bad-address "$rhm_agent" 2 err \
    "rhm-agent: bad address 'ftp:x': $(literal "expected unix:PATH, tcp:HOST:PORT or ssh:[USER@]HOST[:PORT]")
Try 'rhm-agent --help'." \
    "rhm-agent: ungültige Adresse „ftp:x“: $(literal "erwartet wird unix:PFAD, tcp:HOST:PORT oder ssh:[BENUTZER@]HOST[:PORT]")
„rhm-agent --help“ gibt weitere Informationen." \
    -- --listen ftp:x
check_texts agent-live-option "$rhm_agent" 2 err \
    "rhm-agent: --domain, --root, --describe and --list-files go with --live
Try 'rhm-agent --help'." \
    "rhm-agent: --domain, --root, --describe und --list-files gelten nur mit --live
„rhm-agent --help“ gibt weitere Informationen." \
    -- --describe
check_texts agent-cannot-bind "$rhm_agent" 1 err \
    "rhm-agent: cannot bind $(literal "$work/no-folder/agent.sock"): ?*" \
    "rhm-agent: $(literal "$work/no-folder/agent.sock") kann nicht gebunden werden: ?*" \
    -- --listen "unix:$work/no-folder/agent.sock"
check_texts agent-live-root "$rhm_agent" 1 err \
    "rhm-agent: cannot open the root $(literal "$work/no-root")" \
    "rhm-agent: das Wurzelverzeichnis $(literal "$work/no-root") kann nicht geöffnet werden" \
    -- --live --domain vm --root "$work/no-root" --describe
check_texts agent-usage "$rhm_agent" 0 out \
    "Usage: rhm-agent --listen unix:PATH|tcp:HOST:PORT \[OPTION...\]
*  -h, --help                    show this help and exit" \
    "Aufruf: rhm-agent --listen unix:PFAD|tcp:HOST:PORT \[OPTION...\]
*  -h, --help                    diese Hilfe anzeigen und beenden" \
    -- --help
# Every help fits a terminal of 80 columns in every language, counted in display columns.
for program in "$rhm_agent" "$(dirname "$kelvara")/kelvara-export"; do
    for lang in C $languages; do
        if [ "$lang" = C ]; then
            run help builtin LC_ALL=C -- --help
        else
            run help builtin LC_ALL=C.UTF-8 LANGUAGE="$lang" -- --help
        fi
        widest=$(LC_ALL=C.UTF-8 wc -L <"$work/help.out")
        [ "$(cat "$work/help.status")" = 0 ] && [ -s "$work/help.out" ] && [ "$widest" -le 80 ] ||
            fail "$(basename "$program") --help, LANGUAGE=$lang: status $(cat "$work/help.status"), $widest columns wide"
    done
done
unset program
check_texts agent-number "$rhm_agent" 2 err \
    "rhm-agent: --workers wants a number from 2 to 64, not '1'
Try 'rhm-agent --help'." \
    "rhm-agent: --workers erwartet eine Zahl von 2 bis 64, nicht „1“
„rhm-agent --help“ gibt weitere Informationen." \
    -- --workers 1 --stdio
# The loader's reason and rhm-agent's own line, each from its domain, in one process, both
# under rhm-agent's name.
check_texts agent-no-platform "$rhm_agent" 1 err \
    "rhm-agent: platform file $(literal "$unknown_key"): domains\[0\].colour: unknown key
rhm-agent: no usable platform; not serving" \
    "rhm-agent: Plattformdatei $(literal "$unknown_key"): domains\[0\].colour: unbekannter Schlüssel
rhm-agent: keine verwendbare Plattform; es werden keine Anfragen bedient" \
    KELVARA_PLATFORM="$unknown_key" -- --stdio

# A live agent answers in the language of the process it runs in: here kelvara's own, on the
# captured build host (its boot CPU, its memory, its root disk and its network interface).
live_platform=$work/live-platform.json
printf '{"domains": [{"name": "vm", "boards": [0]}],
 "agents": {"vm": {"source": "live", "root": "%s"}}}\n' "$data_dir/../data/hosts/build-vm" \
    >"$live_platform"
check_texts live-usage "$kelvara" 0 out \
    "CPU*vm        SB0    0      online   2445   32      no online control (boot CPU)
*vm        SB0    00:02.0    /dev/vda               root filesystem /
vm        SB0    eth0       eth0                   default route
vm        SB0    eth0       eth0                   addresses 192.0.2.2/24, fd00::2/64*" \
    "CPU*vm        SB0    0      online   2445   32      keine Online-Steuerung (Boot-CPU)
*vm        SB0    00:02.0    /dev/vda               Wurzeldateisystem /
vm        SB0    eth0       eth0                   Standardroute
vm        SB0    eth0       eth0                   Adressen 192.0.2.2/24, fd00::2/64*" \
    KELVARA_PLATFORM="$live_platform" -- -d vm
check_texts live-reasons "$kelvara" 0 out \
    "*fail   cpu0 cannot be taken offline (no online control)
*fail   24576 MB of node 0 cannot move (not in the movable zone)
*fail   root filesystem / cannot be unmounted
*fail   interface eth0 carries the default route
*fail   interface eth0 has addresses*" \
    "*fail   cpu0 kann nicht offline genommen werden (keine Online-Steuerung)
*fail   24576 MB auf Knoten 0 sind nicht verschiebbar (nicht in der Zone Movable)
*fail   das Wurzeldateisystem / kann nicht ausgehängt werden
*fail   über Schnittstelle eth0 läuft die Standardroute
*fail   Schnittstelle eth0 hat Adressen*" \
    KELVARA_PLATFORM="$live_platform" -- -p query sb0

# A German locale of its own gives the same report without LANGUAGE: the one generated on the
# system, else one made here from the system's locale sources (LOCPATH), where they are.
german_locale=$(locale -a 2>/dev/null | grep -Eix 'de_DE\.utf-?8' | head -n 1)
locpath=()
if [ -z "$german_locale" ] && mkdir -p "$work/locales" &&
    localedef -i de_DE -f UTF-8 "$work/locales/de_DE.UTF-8" >/dev/null 2>&1; then
    german_locale=de_DE.UTF-8
    locpath=(LOCPATH="$work/locales")
fi
if [ -n "$german_locale" ]; then
    run de builtin LC_ALL=C.UTF-8 LANGUAGE=de -- sb0
    run de_DE builtin LC_ALL="$german_locale" "${locpath[@]}" -- sb0
    cmp -s "$work/de.out" "$work/de_DE.out" ||
        fail "LC_ALL=$german_locale gives another report than LANGUAGE=de"
    # Numbers a live host writes with a decimal point are read as such under a locale whose
    # decimal point is a comma: 2999.998 MHz in /proc/cpuinfo is a speed of 3000.
    cp -a "$data_dir/../data/hosts/build-vm" "$work/fast-vm"
    sed -i 's/^cpu MHz\t\t: 2445\.406$/cpu MHz\t\t: 2999.998/' "$work/fast-vm/proc/cpuinfo"
    printf '{"domains": [{"name": "vm", "boards": [0]}],
 "agents": {"vm": {"source": "live", "root": "%s"}}}\n' "$work/fast-vm" >"$work/fast-vm.json"
    run fast-vm builtin LC_ALL="$german_locale" "${locpath[@]}" KELVARA_PLATFORM="$work/fast-vm.json" \
        -- -d vm
    grep -q '^vm        SB0    0      online   3000   32 ' "$work/fast-vm.out" ||
        fail "LC_ALL=$german_locale: the speed of 2999.998 MHz is not 3000:
$(sed -n 4p "$work/fast-vm.out" | sed 's/^/    | /')"
else
    echo "note: no de_DE.UTF-8 locale is generated or can be made; German was chosen with LANGUAGE=de only"
fi

finish "reports translated and aligned in:" $languages
