#!/usr/bin/env bash
# The whole test suite, from a fresh clone: installs what the tests need, lints, builds the
# wheel once with Python 3.12, makes it a manylinux wheel and checks it, runs the C++ unit
# tests (natively, then built for aarch64 under qemu) and the Python suite on 3.12 and 3.13
# (and once more on 3.12 with the scalar kernels forced, and once with CORVANE_KERNELS=avx2 on
# x86-64), then the tests that drive outside
# clients and libraries (VNC clients, a browser, video decoding), checks the sdist (installed
# on 3.13 from a read-only copy) and the release configuration, then the sanitizer, valgrind
# and fuzzing runs.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
root=$PWD
work=${CORVANE_WORK:-$root/build/ci}
mkdir -p "$work"

PY312=$(find_python 3.12)
PY313=$(find_python 3.13)

step "Debian packages"
need_debian_packages libgtest-dev
# The console fonts that the console-text tests draw with.
need_debian_packages console-setup-linux

step "Lint: ruff, clang-format, clang-tidy"
CORVANE_WORK="$work" bash scripts/lint.sh

step "Build tools and wheel (Python 3.12)"
"$PY312" -m venv --clear "$work/venv-build"
"$work/venv-build/bin/pip" install -q --upgrade pip cmake ninja build
rm -rf "$work/dist"
"$work/venv-build/bin/python" -m build --wheel --outdir "$work/dist" -Cbuild-dir='build/{wheel_tag}' . \
    >"$work/wheel.log" 2>&1 ||
    { cat "$work/wheel.log"; exit 1; }
wheel=$(ls "$work"/dist/corvane-*.whl)
echo "$wheel"
case "$wheel" in *-cp312-abi3-*.whl) ;; *) echo "wheel is not tagged cp312-abi3" >&2; exit 1 ;; esac

step "Manylinux wheel: auditwheel repair and show"
CORVANE_WORK="$work" bash scripts/manylinux.sh "$wheel" "$work/wheelhouse"
wheel=$(ls "$work"/wheelhouse/corvane-*.whl)

step "Wheel checks: abi3audit --strict, stubtest"
CORVANE_WORK="$work" CORVANE_PYTHON="$PY312" bash scripts/wheel_checks.sh "$wheel"

step "C++ unit tests"
export PATH="$work/venv-build/bin:$PATH"
cmake -S . -B "$work/cpp" -G Ninja -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/cpp" -j 2
ctest --test-dir "$work/cpp" --output-on-failure -j 2

step "C++ unit tests for aarch64 under qemu (NEON kernels)"
CORVANE_WORK="$work" bash scripts/cross_arm64.sh

for py in "$PY312" "$PY313"; do
    v=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    step "Python suite on $v"
    "$py" -m venv --clear "$work/venv-$v"
    "$work/venv-$v/bin/pip" install -q "$wheel[all,test]"
    "$work/venv-$v/bin/python" -m pytest -q -p no:cacheprovider tests/python
done

step "Real clients and files: VNC clients, Chromium, video read back (tests marked world)"
need_debian_packages gvncviewer novnc chromium
"$work/venv-3.12/bin/pip" install -q -r tests/world-requirements.txt
"$work/venv-3.12/bin/python" -m pytest -q -p no:cacheprovider -m world tests/python

step "Python suite on 3.12 with the scalar kernels forced"
CORVANE_FORCE_SCALAR=1 "$work/venv-3.12/bin/python" -m pytest -q -p no:cacheprovider tests/python

if [ "$(uname -m)" = x86_64 ]; then
    step "Python suite on 3.12 with the kernels up to AVX2 (CORVANE_KERNELS=avx2)"
    # On an AVX-512 machine, the path of every machine with AVX2 only.
    CORVANE_KERNELS=avx2 "$work/venv-3.12/bin/python" -m pytest -q -p no:cacheprovider tests/python
fi

step "Source distribution: contents, install on 3.13 from a read-only copy, Python suite"
CORVANE_WORK="$work" CORVANE_PYTHON="$PY313" bash scripts/sdist_checks.sh

step "Release configuration: cibuildwheel build identifiers"
CORVANE_WORK="$work" bash scripts/cibuildwheel_checks.sh

step "C++ unit tests and Python suite under ASan + UBSan, valgrind memcheck"
bash scripts/sanitize.sh

step "Fuzz smoke (60 s)"
bash scripts/fuzz.sh
