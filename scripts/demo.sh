#!/bin/sh
# Installs what is missing, builds kelvara and prints a report of board SB0 of the built-in
# platform: the quickest way to see the tool at work.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DKELVARA_BUILD_TESTS=OFF >/dev/null
cmake --build build --target kelvara >/dev/null
[ $# -gt 0 ] || set -- sb0
exec build/src/cmd/kelvara/kelvara "$@"
