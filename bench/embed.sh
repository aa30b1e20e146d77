#!/usr/bin/env bash
# Scale benchmark of the embedded site tree: prints figures, passes or fails nothing.
#
#   bench/embed.sh [work folder]       (default: a new folder under /tmp, removed at the end)
#
# Makes a synthetic site of the real site's size (bench/sitegen.py), builds the reader against it in a
# build folder of its own (-DCORVANE_SITE_DIR), and reports: pack time, build time (whole and after one
# changed site file), executable size against the distinct content size, start to first answer (against
# a reader carrying the repository's small site, built the same way), and memory after serving every file.
# Needs about 2 GB of free disk space in the work folder.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
if [[ $# -ge 1 ]]; then
    work="$1"
    mkdir -p "$work"
else
    work="$(mktemp -d /tmp/corvane-embed-bench.XXXXXX)"
    trap 'rm -rf "$work"' EXIT
fi
jobs="${JOBS:-8}"

seconds() { date +%s%N; }
elapsed() { awk -v a="$1" -v b="$(seconds)" 'BEGIN { printf "%.2f", (b - a) / 1e9 }'; }
configure() {  # build folder, site folder
    cmake -S "$source_dir" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF \
        -DCORVANE_SITE_DIR="$2" >/dev/null
}

echo "== synthetic site"
rm -rf "$work/site"
python3 "$source_dir/bench/sitegen.py" "$work"

echo "== pack"
configure "$work/build" "$work/site"
cmake --build "$work/build" --target sitepack -j "$jobs" >/dev/null
t=$(seconds)
"$work/build/tools/sitepack/sitepack" "$work/site" "$work/timed.pack" site
echo "pack time: $(elapsed "$t") s"
rm -f "$work/timed.pack"

echo "== build"
t=$(seconds)
cmake --build "$work/build" --target reader -j "$jobs" >"$work/build.log"
echo "build time, whole reader (sitepack already built): $(elapsed "$t") s"
page="$(find "$work/site/docs" -name index.html -print -quit)"
printf 'x' >>"$page"
t=$(seconds)
cmake --build "$work/build" --target reader -j "$jobs" >>"$work/build.log"
echo "build time after one changed site file (pack, assemble, link): $(elapsed "$t") s"

distinct=$(grep -o 'in [0-9]* distinct contents of [0-9]* bytes' "$work/build.log" | tail -1 | awk '{print $6}')
exe=$(stat -c %s "$work/build/reader")
strip -o "$work/reader.stripped" "$work/build/reader"
stripped=$(stat -c %s "$work/reader.stripped")
rm -f "$work/reader.stripped"
awk -v e="$exe" -v s="$stripped" -v d="$distinct" 'BEGIN {
    printf "executable: %d bytes (stripped %d); distinct content %d bytes; size over content: %+.2f %% (stripped %+.2f %%)\n",
        e, s, d, (e - d) * 100 / d, (s - d) * 100 / d }'

echo "== peer: the reader carrying the repository's site, built the same way"
configure "$work/peer" "$source_dir/site"
cmake --build "$work/peer" --target reader -j "$jobs" >/dev/null

echo "== start-up and memory"
python3 "$source_dir/bench/embed_probe.py" --reader "$work/build/reader" --peer "$work/peer/reader" --site "$work/site"
