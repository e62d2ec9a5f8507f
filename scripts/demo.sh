#!/bin/sh
# Installs what is missing, builds everything that the README uses (the preset demo, in build/demo:
# kelvara, kelvara-export, rhm-agent, the manual pages, the catalogues) and prints a report of
# board SB0 of the built-in platform: the quickest way to see the tool at work.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset demo >/dev/null
cmake --build --preset demo >/dev/null
[ $# -gt 0 ] || set -- sb0
exec build/demo/src/cmd/kelvara/kelvara "$@"
