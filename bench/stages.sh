#!/usr/bin/env bash
# Cycles of each stage of decoding the all-DCT frames of bench/run.py (entropy decoding,
# inverse transforms, colour conversion with placement), per symbol, block and macroblock:
# builds the core and bench/stages.cpp into build/bench, writes the frames there and runs
# it on each, with the process's default kernel set or the sets named.
#
#   bash bench/stages.sh [REPEAT [KERNEL_SET ...]]
#
# Needs cmake, ninja and a C++20 compiler, and a Python with what bench/run.py needs
# (bench/requirements.txt and corvane); x86-64 only (it reads the time-stamp counter).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
repeat=${1:-31}
shift || true
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target corvane_core >/dev/null
"${CXX:-c++}" -O2 -std=c++20 -Isrc/core bench/stages.cpp "$build/libcorvane_core.a" \
    -o "$build/stages"
"${PYTHON:-python3}" - "$build" <<'PY'
import sys
from pathlib import Path

sys.path.insert(0, "bench")
import run

out = Path(sys.argv[1])
with open(out / "frames.txt", "w") as index:
    for i, (label, frame, width, height, _jpeg) in enumerate(run.dct_frames()):
        (out / f"frame{i}.bin").write_bytes(frame)
        index.write(f"{out}/frame{i}.bin {width} {height} {label}\n")
PY
sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=("")
while read -r path width height label; do
    echo "== $label"
    for set in "${sets[@]}"; do
        "$build/stages" "$path" "$width" "$height" "$repeat" ${set:+"$set"}
    done
done <"$build/frames.txt"
