#!/bin/sh
# SHA-1 of a 100 MiB file with "vardenctl hash" (CalculateFileHashValue)
# under Wine, beside sha1sum on the same file, in one run.
#
#   bench/file_hash.sh [RUNS] [MIB]      (defaults 5 and 100)
#
# The file is made in a temporary folder and read once before timing, so
# both read it from the page cache. What is timed, best of RUNS alternating
# runs, as wall time of whole processes:
#   wine     "vardenctl hash FILE"; its start-up is measured apart as
#            "vardenctl hash" of an empty file and taken off for the net
#            figure (the ratio is given both ways).
#   native   "sha1sum FILE".
# Needs the Windows build of vardenctl (scripts/build).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
mib=${2:-100}
if "$top/scripts/can-run-32bit"; then build="$top/build/win32"; else build="$top/build/win64"; fi
vardenctl="$build/tools/vardenctl/vardenctl.exe"
[ -e "$vardenctl" ] || { echo "file_hash: missing $vardenctl (build first)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/varden-bench-hash.XXXXXX")
cleanup() {
    [ ! -d "$work/prefix" ] || WINEPREFIX="$work/prefix" wineserver -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
head -c $((mib * 1048576)) /dev/urandom >"$work/big.bin"
: >"$work/empty.bin"
win() { printf 'Z:%s' "$1" | sed 's#/#\\#g'; }
big=$(win "$work/big.bin")
empty=$(win "$work/empty.bin")

# Wine's own start-up is not what is measured: the runs use a copy of the
# test prefix (test root included) whose server and services stay up through
# the runs and are stopped at the end, so no other user of the prefix is
# touched.
cp -a "${VARDEN_WINEPREFIX:-$top/build/wine/prefix64}" "$work/prefix"
export VARDEN_WINEPREFIX="$work/prefix"
WINEPREFIX="$work/prefix" wineserver -p
"$top/scripts/wine-run" wineboot </dev/null >/dev/null 2>&1 || true

want=$(sha1sum "$work/big.bin" | cut -d' ' -f1)
got=$("$top/scripts/wine-run" "$vardenctl" hash "$big" | cut -d' ' -f1)
[ "$got" = "$want" ] || { echo "file_hash: vardenctl says $got, sha1sum $want" >&2; exit 1; }

now() { date +%s%N; }
timed() {
    start=$(now)
    "$@" >/dev/null
    end=$(now)
    echo "$start $end" | awk '{ printf "%.4f\n", ($2 - $1) / 1e9 }'
}
best() { sort -g | head -n 1; }

: >"$work/wine.times"
: >"$work/startup.times"
: >"$work/native.times"
i=0
while [ "$i" -lt "$runs" ]; do
    timed "$top/scripts/wine-run" "$vardenctl" hash "$big" >>"$work/wine.times"
    timed "$top/scripts/wine-run" "$vardenctl" hash "$empty" >>"$work/startup.times"
    timed sha1sum "$work/big.bin" >>"$work/native.times"
    i=$((i + 1))
done

wine_s=$(best <"$work/wine.times")
startup_s=$(best <"$work/startup.times")
native_s=$(best <"$work/native.times")
echo "file_hash: SHA-1 of $mib MiB, best of $runs runs"
echo "$mib $wine_s $startup_s $native_s" | awk '{
    net = $2 - $3
    printf "wine   vardenctl hash (whole process)   %7.3f s\n", $2
    printf "wine   start-up (hash of an empty file) %7.3f s\n", $3
    printf "wine   net CalculateFileHashValue       %7.3f s  %7.1f MiB/s\n", net, $1 / net
    printf "native sha1sum                          %7.3f s  %7.1f MiB/s\n", $4, $1 / $4
    printf "ratio  wine / native throughput, net    %7.2f  (goal: at least 0.7)\n", $4 / net
    printf "ratio  the same with start-up counted   %7.2f\n", $4 / $2
}'
echo "all runs (s): wine $(tr '\n' ' ' <"$work/wine.times")| start-up $(tr '\n' ' ' <"$work/startup.times")| sha1sum $(tr '\n' ' ' <"$work/native.times")"
