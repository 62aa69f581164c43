#!/bin/sh
# Download of a 100 MiB file from a demo bank over HTTPS with
# "vardenctl download" (DownloadFileWithUIUpdate with its progress context)
# under Wine, beside curl on the same URL, in one run.
#
#   bench/download.sh [RUNS] [MIB]      (defaults 3 and 100)
#
# A demo bank of its own serves the file from a temporary folder on free
# ports (scripts/demo-bank --state-dir ... --*-port 0), so a bank on the
# fixed ports is left alone; it is stopped and the folder removed at the end.
# What is timed, best of RUNS alternating runs:
#   wine    the transfer inside vardenctl ("seconds" of --json: from before
#           the request to the closed file), so Wine's start-up is not
#           counted; the wall time of the whole process is shown beside it.
#   native  curl's time_total (connect, TLS handshake, transfer, write).
#   floor   wininet_read_bench.exe: WinINet alone under Wine reading the same
#           URL into memory, for how much of the time is the platform's.
# Needs the host build (varden-bank), the test PKI, the Windows build of
# vardenctl and the Wine prefix with the test root (scripts/build,
# scripts/wine-prefixes create).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
mib=${2:-100}
if "$top/scripts/can-run-32bit"; then build="$top/build/win32"; else build="$top/build/win64"; fi
vardenctl="$build/tools/vardenctl/vardenctl.exe"
floor_exe="$build/bench/wininet_read_bench.exe"
root_pem="$top/build/pki/root.pem"
for f in "$top/build/host/bin/varden-bank" "$root_pem" "$vardenctl" "$floor_exe"; do
    [ -e "$f" ] || { echo "download: missing $f (build first)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/varden-bench-download.XXXXXX")
cleanup() {
    "$top/scripts/demo-bank" stop --state-dir "$work/state" >/dev/null 2>&1 || true
    [ ! -d "$work/prefix" ] || WINEPREFIX="$work/prefix" wineserver -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/root/bench" "$work/out"
head -c $((mib * 1048576)) /dev/urandom >"$work/root/bench/big.bin"
want=$(sha1sum <"$work/root/bench/big.bin" | cut -d' ' -f1)

"$top/scripts/demo-bank" start --root "$work/root" --state-dir "$work/state" \
    --http-port 0 --https-port 0 --service-port 0 >/dev/null
port=$(sed -n 's/^service=//p' "$work/state/ready")
url="https://ebank.varden.test:$port/perdemo/qmtx/bench/big.bin"
wine_out=$(printf 'Z:%s' "$work/out/wine.bin" | sed 's#/#\\#g')

# Wine's own start-up is not what is measured: the runs use a copy of the
# test prefix (test root included) whose server and services stay up through
# the runs and are stopped at the end, so no other user of the prefix is
# touched.
cp -a "${VARDEN_WINEPREFIX:-$top/build/wine/prefix64}" "$work/prefix"
export VARDEN_WINEPREFIX="$work/prefix"
WINEPREFIX="$work/prefix" wineserver -p
"$top/scripts/wine-run" wineboot </dev/null >/dev/null 2>&1 || true

now() { date +%s%N; }
best() { sort -g | head -n 1; }

: >"$work/wine.times"
: >"$work/wall.times"
: >"$work/curl.times"
: >"$work/floor.times"
i=0
while [ "$i" -lt "$runs" ]; do
    start=$(now)
    json=$("$top/scripts/wine-run" "$vardenctl" download --json "$url" "$wine_out")
    end=$(now)
    echo "$json" | sed -n 's/.*"seconds":\([0-9.e+-]*\).*/\1/p' >>"$work/wine.times"
    echo "$start $end" | awk '{ printf "%.3f\n", ($2 - $1) / 1e9 }' >>"$work/wall.times"
    [ "$(sha1sum <"$work/out/wine.bin" | cut -d' ' -f1)" = "$want" ] \
        || { echo "download: vardenctl's copy differs" >&2; exit 1; }
    rm -f "$work/out/wine.bin"

    curl -s --fail --cacert "$root_pem" -o "$work/out/curl.bin" -w '%{time_total}\n' "$url" >>"$work/curl.times"
    [ "$(sha1sum <"$work/out/curl.bin" | cut -d' ' -f1)" = "$want" ] \
        || { echo "download: curl's copy differs" >&2; exit 1; }
    rm -f "$work/out/curl.bin"

    "$top/scripts/wine-run" "$floor_exe" "$url" | tr -d '\r' | awk '$4 == '"$((mib * 1048576))"' { print $2 }' >>"$work/floor.times"
    i=$((i + 1))
done

wine_s=$(best <"$work/wine.times")
wall_s=$(best <"$work/wall.times")
curl_s=$(best <"$work/curl.times")
floor_s=$(best <"$work/floor.times")
echo "download: $mib MiB over HTTPS from $url, best of $runs runs"
echo "$mib $wine_s $wall_s $curl_s $floor_s" | awk '{
    printf "wine   vardenctl download (DownloadFileWithUIUpdate)  %7.3f s  %7.1f MiB/s  (whole process %.3f s)\n", $2, $1 / $2, $3
    printf "native curl --cacert root.pem                        %7.3f s  %7.1f MiB/s\n", $4, $1 / $4
    printf "floor  WinINet alone under Wine, into memory         %7.3f s  %7.1f MiB/s\n", $5, $1 / $5
    printf "ratio  wine / native throughput                      %7.2f  (goal: at least 0.7)\n", $4 / $2
    printf "ratio  wine / WinINet floor throughput               %7.2f\n", $5 / $2
}'
echo "all runs (s): wine $(tr '\n' ' ' <"$work/wine.times")| curl $(tr '\n' ' ' <"$work/curl.times")| floor $(tr '\n' ' ' <"$work/floor.times")"
