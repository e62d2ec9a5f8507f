#!/usr/bin/env bash
# Checks every translation of po/LINGUAS against the template ORVL_QMX.pot: it compiles cleanly
# with its formats checked (the translations are printf formats, so a conversion that differs from
# the original's would crash the program), every message is translated and none is fuzzy, and it
# holds no message that the template no longer has.
#
#   check-translations.sh PO_DIR
set -u
# shellcheck source=../support/test-lib.sh
. "$(dirname "$0")/../support/test-lib.sh"
po_dir=$1
pot=$po_dir/ORVL_QMX.pot

languages=$(grep -v '^#' "$po_dir/LINGUAS" | tr -s ' \t' '\n' | grep -v '^$')
if [ -z "$languages" ]; then
    echo "LINGUAS names no language"
    exit 1
fi

for lang in $languages; do
    test_label=$lang
    po=$po_dir/$lang.po
    if [ ! -f "$po" ]; then
        fail "no $lang.po"
        continue
    fi
    if ! stats=$(LC_ALL=C msgfmt --check-format -c --statistics -o /dev/null "$po" 2>&1); then
        fail "msgfmt --check-format -c fails:"
        echo "$stats" | sed 's/^/    /'
        continue
    fi
    case $stats in
    *untranslated* | *fuzzy*) fail "incomplete: $stats" ;;
    esac
    if ! out=$(LC_ALL=C msgcmp "$po" "$pot" 2>&1); then
        fail "messages of the template missing or untranslated:"
        echo "$out" | sed 's/^/    /'
    fi
    if ! out=$(LC_ALL=C msgcmp --use-untranslated "$pot" "$po" 2>&1); then
        fail "messages the template no longer has (merge with the target update-po):"
        echo "$out" | sed 's/^/    /'
    fi
    [ "$failed" = 0 ] && echo "$lang: $stats"
done
exit "$failed"
