#!/usr/bin/env bash
# The C++ unit tests and the Python suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# the threaded C++ tests under ThreadSanitizer, then a valgrind memcheck run of a representative
# set of calls. Builds into build/sanitize.
#
# The sanitizer build (clang-19, CORVANE_SANITIZE=ON) aborts on the first report: UB checks
# do not recover, and nothing is suppressed. The extension module is loaded into an
# uninstrumented interpreter, so the ASan runtime is preloaded (LD_PRELOAD) and the
# interpreter's own allocator is switched off (PYTHONMALLOC=malloc) so that every object,
# including the bytes object the picture is decoded into, is a heap block that ASan guards.
# Leak detection is off for the interpreter, which does not free everything at exit; leaks
# of the module are checked by tests/python/test_leaks.py and by the valgrind run.
# allocator_may_return_null lets a picture too large to allocate come back as MemoryError,
# as it does without ASan.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
root=$PWD
build=$root/build/sanitize


PY312=$(find_python 3.12)

step "Debian packages"
need_debian_packages clang-19 libclang-rt-19-dev libgtest-dev valgrind

step "Python environment (3.12)"
mkdir -p "$build"
venv=$build/venv
if [ ! -x "$venv/bin/pytest" ]; then
    "$PY312" -m venv --clear "$venv"
    # What the test extra lists, without building the package itself (that comes below,
    # with the sanitizers).
    test_deps=$("$PY312" -c 'import tomllib; print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["test"]))')
    mapfile -t test_deps <<<"$test_deps"
    "$venv/bin/pip" install -q --upgrade pip cmake ninja "${test_deps[@]}"
fi
export PATH="$venv/bin:$PATH"

export ASAN_OPTIONS=abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

step "C++ unit tests under ASan + UBSan (clang-19)"
CC=clang-19 CXX=clang++-19 cmake -S . -B "$build/cpp" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCORVANE_SANITIZE=ON -DBUILD_TESTING=ON >/dev/null
cmake --build "$build/cpp" -j 2
ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=1 ctest --test-dir "$build/cpp" --output-on-failure -j 2

step "Threaded C++ test under ThreadSanitizer (clang-19)"
# Several threads decoding onto pictures of their own at once, in a build of its own: any
# state the core shared between calls would show as a data race.
CC=clang-19 CXX=clang++-19 cmake -S . -B "$build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCORVANE_TSAN=ON -DBUILD_TESTING=ON >/dev/null
cmake --build "$build/tsan" -j 2 --target core_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    "$build/tsan/tests/cpp/core_tests" --gtest_filter='InPlace.ThreadsDecodeSideBySide:SlotChunkPool.*'

step "Package built with ASan + UBSan (clang-19)"
# Installed like any wheel (metadata and console script included), from a build directory
# of its own so that it never mixes with the release build.
CC=clang-19 CXX=clang++-19 "$venv/bin/pip" install -q --force-reinstall --no-deps "$root" \
    -C build-dir="$build/wheel" -C cmake.build-type=RelWithDebInfo \
    -C cmake.define.CORVANE_SANITIZE=ON

step "Python suite under ASan + UBSan"
asan_rt=$(clang-19 -print-file-name=libclang_rt.asan-x86_64.so)
[ -f "$asan_rt" ] || { echo "ASan runtime not found: $asan_rt" >&2; exit 1; }
(
    cd "$build"  # so that the installed package, not the source tree, is imported
    LD_PRELOAD=$asan_rt PYTHONMALLOC=malloc \
        ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0:allocator_may_return_null=1 \
        "$venv/bin/python" -m pytest -q -p no:cacheprovider "$root/tests/python"
)

step "valgrind memcheck of a representative set of calls"
# A build without sanitizers, staged as a package that PYTHONPATH puts before the
# installed one.
cmake -S . -B "$build/plain" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_MODULE=ON \
    -DBUILD_TESTING=OFF -DPython_EXECUTABLE="$venv/bin/python" >/dev/null
cmake --build "$build/plain" -j 2
rm -rf "$build/plain/pkg"
mkdir -p "$build/plain/pkg"
cp -r python/corvane "$build/plain/pkg/"
cp "$build"/plain/_tessel*.so "$build"/plain/_codec*.so "$build/plain/pkg/corvane/"
# Memory errors of any kind (invalid reads and writes, uninitialised values) fail the run.
# The expected fault reports of the calls go to valgrind-stderr.log.
# The interpreter does not free everything at exit (interned strings, cached code), and
# valgrind counts some of it as definitely lost; so a leak fails the run only when the stack
# that allocated it runs through the module.
PYTHONMALLOC=malloc PYTHONPATH="$build/plain/pkg" \
    valgrind --tool=memcheck --error-exitcode=3 --errors-for-leak-kinds=none --leak-check=full \
    --show-leak-kinds=definite --num-callers=50 --track-origins=yes \
    --log-file="$build/valgrind.log" \
    "$venv/bin/python" "$root/tests/python/test_leaks.py" --representative \
    2>"$build/valgrind-stderr.log" ||
    { cat "$build/valgrind.log"; echo "valgrind found memory errors" >&2; exit 1; }
grep -E 'ERROR SUMMARY|definitely lost:' "$build/valgrind.log"
# An attribute name that module initialisation sets (PyDict_SetItemString) is interned, and
# interned strings are immortal from 3.12 on: the interpreter drops them at exit without
# freeing them, as it does for its own modules' names. Those records are not the module's.
own_leaks=$(awk '/are definitely lost in loss record/ { record = 1; own = 0; name = 0 }
                 record && /tessel|corvane/ { own = 1 }
                 record && /PyDict_SetItemString/ { name = 1 }
                 record && /^==[0-9]+== *$/ { if (own && !name) n++; record = 0 }
                 END { print n + 0 }' "$build/valgrind.log")
echo "definite leaks allocated through the module: $own_leaks"
if [ "$own_leaks" -ne 0 ]; then
    cat "$build/valgrind.log"
    echo "valgrind found a leak of the module" >&2
    exit 1
fi
echo "sanitizer and valgrind runs passed"
