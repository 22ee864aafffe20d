#!/usr/bin/env bash
# Fuzz smoke of the core: builds the libFuzzer target with clang-19 and the address and
# undefined-behaviour sanitizers into build/fuzz, replays the seed corpus input by input with
# every input under every check of the target, then fuzzes for FUZZ_SECONDS (default 60)
# with FUZZ_WORKERS workers (default 2). Fails when an input crashes, leaks, hangs or runs out
# of memory, when a seed input was not executed, or when no input was executed.
#
#   bash scripts/fuzz.sh                                    the CI smoke
#   FUZZ_SECONDS=3600 FUZZ_WORKERS=1 bash scripts/fuzz.sh   a campaign
#
# Then it fuzzes the recording reader (fuzz/recording_fuzz.py, atheris) for
# RECORDING_FUZZ_SECONDS (default 30), failing as the core's target does.
#
# The seed corpus is fuzz/corpus: the seeds of fuzz/make_corpus.py, and in
# fuzz/corpus/evolved a campaign's corpus, minimised (see docs/reliability.md). New inputs
# go to build/fuzz/corpus (the committed corpus is left alone); a failing input is saved as
# build/fuzz/artifacts/crash-* (or leak-, timeout-, oom-).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
root=$PWD
build=$root/build/fuzz
seconds=${FUZZ_SECONDS:-60}
workers=${FUZZ_WORKERS:-2}
rec_seconds=${RECORDING_FUZZ_SECONDS:-30}


step "Debian packages"
need_debian_packages clang-19 libclang-rt-19-dev

step "Build tools"
mkdir -p "$build"
# CMake 3.26 or later and Ninja from PyPI, in a virtual environment of their own.
if [ ! -x "$build/tools/bin/cmake" ] || [ ! -x "$build/tools/bin/ninja" ]; then
    py=$(command -v python3)
    "$py" -m venv --clear "$build/tools"
    "$build/tools/bin/pip" install -q --upgrade pip cmake ninja
fi
export PATH="$build/tools/bin:$PATH"

step "Build (clang-19, ASan + UBSan + libFuzzer)"
CC=clang-19 CXX=clang++-19 cmake -S . -B "$build/cmake" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCORVANE_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build/cmake" -j 2 --target frame_fuzz
fuzzer=$build/cmake/fuzz/frame_fuzz

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

step "Replay of the seed corpus under every check"
mapfile -t seeds < <(find "$root/fuzz/corpus" -type f | sort)
FRAME_FUZZ_EVERY_CHECK=1 "$fuzzer" -timeout=10 "${seeds[@]}" >"$build/replay.log" 2>&1 ||
    { tail -n 40 "$build/replay.log"; echo "a seed input failed" >&2; exit 1; }
replayed=$(grep -c '^Executed ' "$build/replay.log" || true)
echo "$replayed of ${#seeds[@]} seed inputs executed"
[ "$replayed" -eq "${#seeds[@]}" ] || { echo "not every seed input was executed" >&2; exit 1; }

step "Fuzzing for ${seconds} s with $workers workers"
rm -rf "$build/corpus" "$build/artifacts"
mkdir -p "$build/corpus" "$build/artifacts"
cp "${seeds[@]}" "$build/corpus/"
pids=()
for w in $(seq 1 "$workers"); do
    # Inputs up to 16 kB: the longest seeds hold some hundred macroblocks, and libFuzzer
    # raises its length limit from the longest seed towards this as coverage stalls.
    "$fuzzer" "$build/corpus" -seed="$w" -max_total_time="$seconds" -timeout=10 -max_len=16384 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/" \
        >"$build/worker-$w.log" 2>&1 &
    pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done

executed=0
for w in $(seq 1 "$workers"); do
    log=$build/worker-$w.log
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)
    echo "worker $w: ${n:-0} inputs executed; ${cov:-no final line}"
    executed=$((executed + ${n:-0}))
done
found=$(find "$build/artifacts" -type f | wc -l)
echo "total: $executed inputs executed, corpus $(find "$build/corpus" -type f | wc -l) inputs," \
    "$found failing inputs found"
if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    for w in $(seq 1 "$workers"); do tail -n 60 "$build/worker-$w.log"; done
    find "$build/artifacts" -type f -print
    echo "the fuzzer found a failing input" >&2
    exit 1
fi
[ "$executed" -gt 0 ] || { echo "no input was executed" >&2; exit 1; }

step "The recording reader for ${rec_seconds} s (atheris)"
# Records whose checksums hold, read plainly, with salvage and as a stream (fuzz/recording_fuzz.py
# says what must hold). The package is installed into a virtual environment of its own.
py=$(find_python 3.12)
if [ ! -x "$build/py/bin/python" ]; then
    "$py" -m venv --clear "$build/py"
    CMAKE_BUILD_PARALLEL_LEVEL=2 "$build/py/bin/pip" install -q . "zstandard>=0.22" "crc32c>=2.4" atheris
fi
rm -rf "$build/rec-corpus" "$build/rec-artifacts"
mkdir -p "$build/rec-corpus" "$build/rec-artifacts"
(cd "$build" && "$build/py/bin/python" "$root/fuzz/recording_fuzz.py" "$build/rec-corpus" \
    -max_total_time="$rec_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/rec-artifacts/" >"$build/rec.log" 2>&1) ||
    { tail -n 60 "$build/rec.log"; find "$build/rec-artifacts" -type f -print
      echo "the recording fuzzer found a failing input" >&2; exit 1; }
n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/rec.log")
echo "recording reader: ${n:-0} inputs executed, corpus $(find "$build/rec-corpus" -type f | wc -l) inputs"
[ "${n:-0}" -gt 0 ] || { echo "no recording input was executed" >&2; exit 1; }
echo "fuzz smoke passed"
