#!/bin/sh
# Installs what is missing, builds kelvara (the preset demo, in build/demo) and prints a report of
# board SB0 of the built-in platform: the quickest way to see the tool at work.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset demo >/dev/null
cmake --build --preset demo --target kelvara rhm-agent >/dev/null
[ $# -gt 0 ] || set -- sb0
exec build/demo/src/cmd/kelvara/kelvara "$@"
