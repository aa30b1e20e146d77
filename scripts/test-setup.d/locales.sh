#!/usr/bin/env bash
# The locales the tests name (the windows' language tests and Wine, whose text conversions follow the
# locale: under a locale the system lacks, Wine strips the high bit of every argument and environment
# value). Idempotent.
set -euo pipefail
wanted=(en_US.UTF-8 de_DE.UTF-8 zh_CN.UTF-8 zh_TW.UTF-8)
have=$(locale -a 2>/dev/null | tr 'A-Z' 'a-z' | sed 's/utf-8/utf8/')
missing=()
for name in "${wanted[@]}"; do
    key=$(echo "$name" | tr 'A-Z' 'a-z' | sed 's/utf-8/utf8/')
    grep -qx "$key" <<<"$have" || missing+=("$name")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0
sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
if ! command -v localedef >/dev/null || [[ ! -d /usr/share/i18n/locales ]]; then
    $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends locales
fi
for name in "${missing[@]}"; do
    echo "generating locale $name"
    $sudo localedef -i "${name%%.*}" -c -f UTF-8 -A /usr/share/locale/locale.alias "$name"
done
