#!/usr/bin/env bash
# The core and its C++ unit tests built for aarch64 with Debian's cross compiler and run
# under qemu-aarch64 (user mode, the cross sysroot as its library root), so that the NEON
# kernels are checked byte for byte against the scalar reference on every test run, and whole
# frames against the digests that the x86 build checks too. GoogleTest is built for the
# target from Debian's sources (/usr/src/googletest), since the installed one is for the host.
# Builds into $CORVANE_WORK/arm64 (default build/ci/arm64).
#
# The run fails unless the NEON set was built and chosen: KernelSets.SetsOfThisTarget wants
# the sets {scalar, neon} in an aarch64 build, FrameDigests.KernelSetInUse wants "neon"
# unless the scalar set is forced, and both must be among the tests that ran.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
root=$PWD
work=${CORVANE_WORK:-$root/build/ci}/arm64
toolchain=$root/cmake/aarch64-linux-gnu.cmake
mkdir -p "$work"

step "Debian packages (aarch64 cross compiler, qemu user mode, GoogleTest sources)"
need_debian_packages g++-aarch64-linux-gnu qemu-user googletest
if ! command -v cmake >/dev/null || ! command -v ninja >/dev/null; then
    python3 -m venv --clear "$work/venv"
    "$work/venv/bin/pip" install -q cmake ninja
    export PATH="$work/venv/bin:$PATH"
fi

step "GoogleTest for aarch64"
gtest=$work/gtest
if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B "$work/gtest-build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF \
        -DCMAKE_INSTALL_PREFIX="$gtest" >"$work/gtest.log" 2>&1 &&
        cmake --build "$work/gtest-build" -j 2 >>"$work/gtest.log" 2>&1 &&
        cmake --install "$work/gtest-build" >>"$work/gtest.log" 2>&1 ||
        { cat "$work/gtest.log"; exit 1; }
fi

step "Core and C++ unit tests for aarch64"
cmake -S . -B "$work/cpp" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DGTest_DIR="$gtest/lib/cmake/GTest" >/dev/null
cmake --build "$work/cpp" -j 2
aarch64-linux-gnu-readelf -h "$work/cpp/tests/cpp/core_tests" | grep -q 'Machine: *AArch64' ||
    { echo "core_tests is not an aarch64 program" >&2; exit 1; }

step "C++ unit tests under qemu-aarch64"
ctest --test-dir "$work/cpp" --output-on-failure -j 2 --no-tests=error | tee "$work/ctest.log"
for t in KernelSets.SetsOfThisTarget KernelSets.EverySlotFilled DspKernels.IdctMatchesScalarReference \
    DspKernels.PlacementMatchesReference frame_digests frame_digests_scalar; do
    grep -Eq "Test +#[0-9]+: $t \.+ +Passed" "$work/ctest.log" ||
        { echo "$t did not run and pass under qemu-aarch64" >&2; exit 1; }
done
