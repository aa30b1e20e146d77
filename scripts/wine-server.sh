#!/usr/bin/env bash
# Starts or stops the Wine server of a prefix:  scripts/wine-server.sh start|stop PREFIX
# Started once up front and kept running, it spares each Windows program its own server start, and with
# its standard streams on /dev/null it holds no caller's output pipe open (CTest waits for those).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export WINEPREFIX=$2
server=${CORVANE_WINESERVER:-/usr/lib/wine/wineserver}
[[ -x "$server" ]] || server=$(command -v wineserver)
case $1 in
start)
    mkdir -p "$WINEPREFIX"
    # Fails when the prefix has its server already; the program below tells whether Wine works.
    "$server" -p </dev/null >/dev/null 2>&1 || true
    # The first program creates the prefix (a few seconds, once) and starts Wine's own services. It turns
    # off Wine's crash dialog, so that a program that crashes ends at once with its backtrace on its
    # standard output instead of waiting for a click.
    "$here/wine-run.sh" "$WINEPREFIX" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD \
        /d 0 /f </dev/null >/dev/null 2>&1
    ;;
stop)
    "$server" -k </dev/null >/dev/null 2>&1 || true
    ;;
*)
    echo "usage: $0 start|stop PREFIX" >&2
    exit 2
    ;;
esac
