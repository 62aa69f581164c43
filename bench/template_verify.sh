#!/bin/sh
# Template read + unscramble + verify + parse of a 1 MiB template under Wine,
# beside the native pair "openssl cms -verify" + "xmllint --noout" on the same
# file, in one run.
#
#   bench/template_verify.sh [ITERATIONS]      (default 20)
#
# What is timed:
#   wine    template_verify_bench.exe runs ReadXmlTemplateFile ITERATIONS times
#           inside one process (one untimed warm-up run first), so Wine's
#           start-up is not counted; its own cost is shown separately as the
#           wall time of one whole "vardenctl template verify".
#   native  ITERATIONS runs of the two native commands, each a new process
#           (their start-up, a few milliseconds, is counted).
# Needs the host build (varden-publish), the test PKI and the Windows build
# of template_verify_bench and vardenctl (scripts/build).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
iterations=${1:-20}
publish="$top/build/host/bin/varden-publish"
pki="$top/build/pki"
if "$top/scripts/can-run-32bit"; then build="$top/build/win32"; else build="$top/build/win64"; fi
bench_exe="$build/bench/template_verify_bench.exe"
vardenctl="$build/tools/vardenctl/vardenctl.exe"
for f in "$publish" "$pki/template-signer.pem" "$bench_exe" "$vardenctl"; do
    [ -e "$f" ] || { echo "template_verify: missing $f (build first)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/varden-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# A template of just under 1 MiB once signed: many components, items, files
# and registry values, as the parser would meet them.
python3 - "$work/plain.xml" <<'PY'
import sys
target = 1048576 - 4096  # room for the signature text
head = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Configuration name="VardenBank" version="9.9.9.9">\n  <Components>\n'
tail = '  </Components>\n  <Signature></Signature>\n  <ClientMinVersion>2.0.0.0</ClientMinVersion>\n</Configuration>\n'
def file_entry(n):
    return ('            <File id="%d" name="Varden%05d.dll"><Platform>X86</Platform><Verify>1</Verify>'
            '<SHA1>%040x</SHA1><TargetPath>%%SYSTEM%%\\Varden</TargetPath><DownloadPath>bin\\Varden%05d.dll'
            '</DownloadPath><Type>1</Type><Size>%d</Size><URL>bin/Varden%05d.dll</URL><Version>1.0.%d.0</Version>'
            '<ExecParam></ExecParam><GUID>{%08X-0000-4000-8000-000000000000}</GUID><NPPlugin></NPPlugin></File>\n'
            % (n, n, n * 2654435761, n, 4096 + n, n, n, n))
def registry_entry(n):
    return ('            <Reg id="%d" name="value %d"><Platform>X86</Platform><Root>HKEY_LOCAL_MACHINE</Root>'
            '<Key>SOFTWARE\\Varden\\Component%05d</Key><Name>Version</Name><Type>REG_SZ</Type>'
            '<Data>1.0.%d.0</Data></Reg>\n' % (n, n, n, n))
def component(c):
    s = ('    <Component id="%d">\n      <tag><sc>组件 %d</sc><tc>組件 %d</tc><en>Component %d</en></tag>\n' % (c, c, c, c))
    for i in range(4):
        n = c * 10 + i
        s += ('      <Item id="%d">\n        <tag><sc>项目</sc><tc>項目</tc><en>Item %d</en></tag>\n' % (i, n))
        s += '        <Action type="Scan"><Method>1</Method>\n          <FileList>\n'
        s += file_entry(2 * n) + file_entry(2 * n + 1)
        s += '          </FileList>\n        </Action>\n        <Action type="Repair"><Method>2</Method>\n          <RegistryList>\n'
        s += registry_entry(2 * n) + registry_entry(2 * n + 1)
        s += '          </RegistryList>\n        </Action>\n      </Item>\n'
    return s + '    </Component>\n'
body, c = '', 1
while True:
    nxt = component(c)
    if len((head + body + nxt + tail).encode()) > target:
        break
    body += nxt
    c += 1
text = (head + body + tail).encode()
text = text.replace(b'<Configuration', b'<!--' + b'p' * (target - len(text) - 8) + b'-->\n<Configuration', 1)
open(sys.argv[1], 'wb').write(text)
PY
"$publish" template sign --cert "$pki/template-signer.pem" --key "$pki/template-signer.key" \
    "$work/plain.xml" "$work/XMLTemplate.xml" >/dev/null
"$publish" template unscramble "$work/XMLTemplate.xml" "$work/signed.xml" >/dev/null
size=$(wc -c <"$work/XMLTemplate.xml")
[ "$size" -le 1048576 ] || { echo "template_verify: the template came out at $size bytes" >&2; exit 1; }

# The native pair gets the span and the DER signature as files of their own.
python3 - "$work/signed.xml" "$work/span.bin" "$work/signature.der" <<'PY'
import base64, sys
text = open(sys.argv[1], 'rb').read()
low = text.lower()
start, end = low.rfind(b'<components>'), low.rfind(b'</components>') + len(b'</components>')
open(sys.argv[2], 'wb').write(text[start:end])
sig = text[low.rfind(b'<signature>') + len(b'<signature>'):low.rfind(b'</signature>')]
open(sys.argv[3], 'wb').write(base64.b64decode(sig))
PY
openssl cms -verify -binary -inform DER -in "$work/signature.der" -content "$work/span.bin" \
    -CAfile "$pki/template-ca.pem" -purpose any -out /dev/null 2>/dev/null \
    || { echo "template_verify: openssl does not verify the template" >&2; exit 1; }

now() { date +%s%N; }
ms() { echo "$1 $2" | awk '{ printf "%.1f", ($2 - $1) / 1e6 }'; }

load_before=$(cut -d" " -f1-3 /proc/loadavg)
wine_path=$(printf 'Z:%s' "$work/XMLTemplate.xml" | sed 's#/#\\#g')
start=$(now)
"$top/scripts/wine-run" "$vardenctl" template verify "$wine_path" >/dev/null
startup_ms=$(ms "$start" "$(now)")

wine_line=$("$top/scripts/wine-run" "$bench_exe" "$wine_path" "$iterations")
wine_ms=$(echo "$wine_line" | awk '{ print $4 }')

time_native() {
    start=$(now)
    i=0
    while [ "$i" -lt "$iterations" ]; do
        "$@" >/dev/null 2>&1 || { echo "template_verify: $1 failed" >&2; exit 1; }
        i=$((i + 1))
    done
    ms "$start" "$(now)"
}
openssl_ms=$(time_native openssl cms -verify -binary -inform DER -in "$work/signature.der" \
    -content "$work/span.bin" -CAfile "$pki/template-ca.pem" -purpose any -out /dev/null)
xmllint_ms=$(time_native xmllint --noout "$work/signed.xml")

load_after=$(cut -d" " -f1-3 /proc/loadavg)
echo "template: $size bytes ($(echo "$wine_line" | awk '{ print $8 }') components), $iterations iterations"
echo "$wine_line $openssl_ms $xmllint_ms $startup_ms" | awk '{
    n = $2; wine = $4; openssl = $21; xmllint = $22; native = openssl + xmllint
    printf "wine   read+unscramble+verify+parse   %8.1f ms total %8.2f ms each (in one process)\n", wine, wine / n
    printf "native openssl cms -verify + xmllint  %8.1f ms total %8.2f ms each (a process per command)\n", native, native / n
    printf "ratio  wine / native                  %8.2f  (goal: at most 3)\n", wine / native
    printf "phases, ms each: wine read %.2f, verify %.2f, parse %.2f; native openssl cms %.2f, xmllint %.2f\n", \
           $10, $12, $14, openssl / n, xmllint / n
    printf "       verify vs openssl %.2fx, parse vs xmllint %.2fx\n", $12 * n / openssl, $14 * n / xmllint
    printf "parse, ms each: DOM load (UTF-8 conversion, loadXML) %.2f, model %.2f, DOM release %.2f\n", $16, $18, $20
    printf "one whole \"vardenctl template verify\" under Wine, start-up included: %.0f ms\n", $23
}'
echo "load average (1, 5, 15 min) before: $load_before, after: $load_after; $(nproc) cores"
