#!/usr/bin/env bash
# Line and region coverage of src/core and src/module (clang's source-based coverage) over
# the C++ unit tests, the Python suite and a replay of the fuzz corpus, every input under
# every check. Builds into build/coverage and writes
#   build/coverage/summary.txt   per file: regions, functions, lines (llvm-cov report)
#   build/coverage/uncovered.txt every line never executed, with its file and number
#   build/coverage/html/         the annotated sources
# The corpus replayed is fuzz/corpus and, when present, build/fuzz/corpus (a campaign's).
# Not part of scripts/test.sh: it builds everything once more and takes a few minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
root=$PWD
build=$root/build/coverage
LLVM=19

PY312=$(find_python 3.12)

step "Debian packages"
need_debian_packages "clang-$LLVM" "libclang-rt-$LLVM-dev" "llvm-$LLVM" libgtest-dev

step "Python environment (3.12)"
mkdir -p "$build"
venv=$build/venv
if [ ! -x "$venv/bin/pytest" ]; then
    "$PY312" -m venv --clear "$venv"
    "$venv/bin/pip" install -q --upgrade pip cmake ninja pytest hypothesis pillow numpy
fi
export PATH="$venv/bin:$PATH"

step "Build with coverage (clang-$LLVM)"
CC=clang-$LLVM CXX=clang++-$LLVM cmake -S . -B "$build/cmake" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_COVERAGE=ON -DBUILD_TESTING=ON \
    -DCORVANE_BUILD_MODULE=ON -DPython_EXECUTABLE="$venv/bin/python" >/dev/null
cmake --build "$build/cmake" -j 2
rm -rf "$build/pkg" "$build/profiles"
mkdir -p "$build/pkg" "$build/profiles"
cp -r python/corvane "$build/pkg/"
cp "$build"/cmake/_tessel*.so "$build"/cmake/_codec*.so "$build/pkg/corvane/"
# One file per process and binary (%p, %m): the two modules of one interpreter write apart.
export LLVM_PROFILE_FILE=$build/profiles/%p-%m.profraw

step "C++ unit tests"
ctest --test-dir "$build/cmake" --output-on-failure -j 2

step "Python suite"
(cd "$build" && PYTHONPATH="$build/pkg" "$venv/bin/python" -m pytest -q -p no:cacheprovider \
    "$root/tests/python")

step "Replay of the fuzz corpus under every check"
mapfile -t inputs < <(find "$root/fuzz/corpus" "$root/build/fuzz/corpus" -type f 2>/dev/null | sort)
FRAME_FUZZ_EVERY_CHECK=1 "$build/cmake/fuzz/frame_fuzz" "${inputs[@]}" >"$build/replay.log" 2>&1 ||
    { tail -n 40 "$build/replay.log"; echo "an input failed" >&2; exit 1; }
echo "${#inputs[@]} inputs replayed"

step "Report"
llvm-profdata-$LLVM merge -sparse "$build"/profiles/*.profraw -o "$build/merged.profdata"
objects=("$build/cmake/tests/cpp/core_tests" -object "$build/cmake/tests/cpp/frame_digest_tests"
         -object "$build/cmake/fuzz/frame_fuzz")
for so in "$build"/pkg/corvane/_tessel*.so "$build"/pkg/corvane/_codec*.so; do
    objects+=(-object "$so")
done
sources=("$root/src/core" "$root/src/module")
llvm-cov-$LLVM report "${objects[@]}" -instr-profile="$build/merged.profdata" "${sources[@]}" \
    >"$build/summary.txt"
llvm-cov-$LLVM show "${objects[@]}" -instr-profile="$build/merged.profdata" "${sources[@]}" \
    -format=html -output-dir="$build/html" -show-line-counts-or-regions
# Lines with a count of 0: "   NN|      0|source".
llvm-cov-$LLVM show "${objects[@]}" -instr-profile="$build/merged.profdata" "${sources[@]}" \
    -show-line-counts | awk '
        /^\/.*:$/ { file = substr($0, 1, length($0) - 1); next }
        match($0, /^ *[0-9]+\| *0\|/) { split($0, f, "|"); gsub(/ /, "", f[1]);
                                         print file ":" f[1] ":" substr($0, RLENGTH + 1) }' \
    | sed "s|$root/||" >"$build/uncovered.txt"
cat "$build/summary.txt"
echo "lines never executed: $(wc -l <"$build/uncovered.txt") (build/coverage/uncovered.txt)"
