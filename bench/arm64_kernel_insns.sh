#!/usr/bin/env bash
# Instructions that each kernel of the aarch64 build executes per call, scalar against NEON,
# counted under qemu-aarch64: every translated block of the kernel's own code is logged once
# with its instructions (-d in_asm) and every execution of a block (-d exec, with chaining
# off so that none is skipped), both limited to the kernel's functions (-dfilter); the count
# is the sum over executions, divided by the calls. Needs the cross build of
# scripts/cross_arm64.sh (build/ci/arm64/cpp by default, or the folder given).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci/arm64/cpp}
out=$build/arm64_kernel_insns
aarch64-linux-gnu-g++ -std=c++20 -O2 -no-pie -Isrc/core -DCORVANE_HAVE_NEON \
    bench/arm64_kernel_insns.cpp \
    "$build/libcorvane_core.a" -o "$out"
calls=200

# Address ranges (-dfilter) of the functions a kernel runs in, from the symbol table.
ranges() {
    aarch64-linux-gnu-nm -C -S --defined-only "$out" | awk -v pat="$1" '
        $0 ~ pat { printf "%s0x%s+0x%s", sep, $1, $2; sep = "," }'
}

count() {  # SET KERNEL PATTERN
    local log
    log=$(mktemp)
    qemu-aarch64 -L /usr/aarch64-linux-gnu -d in_asm,exec,nochain -dfilter "$(ranges "$3")" \
        -D "$log" "$out" "$1" "$2" "$calls" >/dev/null
    python3 - "$log" "$calls" <<'PY'
import re, sys
insns, tb, execs = {}, None, 0
for line in open(sys.argv[1]):
    m = re.match(r"IN: ", line)
    if m:
        tb = None
        continue
    m = re.match(r"0x([0-9a-f]+):\s", line)
    if m:
        pc = int(m.group(1), 16)
        if tb is None:
            tb = pc
            insns[tb] = 0
        insns[tb] += 1
        continue
    m = re.search(r"Trace \d+: 0x[0-9a-f]+ \[[0-9a-f]+/([0-9a-f]+)/", line)
    if m:
        execs += insns.get(int(m.group(1), 16), 0)
print(round(execs / int(sys.argv[2])))
PY
    rm -f "$log"
}

printf '%-12s %8s %8s\n' kernel scalar neon
for k in idct-sparse idct-dense place420 place444; do
    case $k in
        idct*) s=$(count scalar $k 'idct_scalar|idct_block_scalar'); n=$(count neon $k 'idct_neon') ;;
        place420) s=$(count scalar $k 'place_420_scalar'); n=$(count neon $k 'place_420_neon') ;;
        place444) s=$(count scalar $k 'place_444_scalar'); n=$(count neon $k 'place_444_neon') ;;
    esac
    printf '%-12s %8s %8s\n' "$k" "$s" "$n"
done
