#!/usr/bin/env bash
# Checks every translation of po/LINGUAS against its template, in every text domain (ORVL_QMX.pot
# with LANG.po in PO_DIR, and DOMAIN/DOMAIN.pot with DOMAIN/LANG.po for each other domain): it
# compiles cleanly with its formats checked (the translations are printf formats, so a conversion
# that differs from the original's would crash the program), every message is translated and none
# is fuzzy, and it holds no message that the template no longer has.
#
#   check-translations.sh PO_DIR
set -u
# shellcheck source=../support/test-lib.sh
. "$(dirname "$0")/../support/test-lib.sh"
po_dir=$1

languages=$(grep -v '^#' "$po_dir/LINGUAS" | tr -s ' \t' '\n' | grep -v '^$')
if [ -z "$languages" ]; then
    echo "LINGUAS names no language"
    exit 1
fi

# The folder of each domain: PO_DIR for the program's, PO_DIR/DOMAIN for the others.
folders=("$po_dir")
for pot in "$po_dir"/*/*.pot; do
    [ -f "$pot" ] && [ "$(basename "$pot" .pot)" = "$(basename "$(dirname "$pot")")" ] &&
        folders+=("$(dirname "$pot")")
done

for folder in "${folders[@]}"; do
    if [ "$folder" = "$po_dir" ]; then domain=ORVL_QMX; else domain=$(basename "$folder"); fi
    pot=$folder/$domain.pot
    for lang in $languages; do
        test_label="$domain $lang"
        po=$folder/$lang.po
        if [ ! -f "$po" ]; then
            fail "no ${po#"$po_dir"/}"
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
        [ "$failed" = 0 ] && echo "$domain $lang: $stats"
    done
done
exit "$failed"
