#!/usr/bin/env bash
# Runs a Windows program under Wine in the given prefix (created on first use):
#   scripts/wine-run.sh PREFIX PROGRAM.exe [ARGS...]
# A prefix of its own per build folder, never ~/.wine; no Mono or Gecko installer prompts; no debug chatter.
set -euo pipefail
export WINEPREFIX=$1
shift
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
wine=${CORVANE_WINE:-/usr/lib/wine/wine64}
[[ -x "$wine" ]] || wine=$(command -v wine64 || command -v wine)
mkdir -p "$WINEPREFIX"
exec "$wine" "$@"
