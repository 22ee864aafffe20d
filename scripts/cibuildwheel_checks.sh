#!/usr/bin/env bash
# The release configuration ([tool.cibuildwheel] in pyproject.toml) as far as this machine
# can check it: cibuildwheel reads it and names the wheels it would build on each platform,
# which must be exactly one cp312 (abi3) wheel per platform and architecture we ship.
# Building them needs the release runners (.github/workflows/wheels.yml).
#
#   bash scripts/cibuildwheel_checks.sh
#
# CORVANE_WORK (default build/ci) is where its environment goes.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
work=$(realpath -m "${CORVANE_WORK:-build/ci}")
venv=$work/venv-cibuildwheel

if [ ! -x "$venv/bin/cibuildwheel" ]; then
    "$(find_python 3.12)" -m venv --clear "$venv"
    "$venv/bin/pip" install -q cibuildwheel==4.3.5  # as in .github/workflows/wheels.yml
fi

declare -A expected=(
    [linux]="cp312-manylinux_aarch64 cp312-manylinux_x86_64 cp312-musllinux_aarch64 cp312-musllinux_x86_64"
    [macos]="cp312-macosx_arm64 cp312-macosx_x86_64"
    [windows]="cp312-win_amd64"
)
status=0
for platform in linux macos windows; do
    got=$("$venv/bin/cibuildwheel" --print-build-identifiers --platform "$platform" | sort | paste -sd ' ')
    echo "$platform: $got"
    [ "$got" = "${expected[$platform]}" ] ||
        { echo "  expected: ${expected[$platform]}" >&2; status=1; }
done
exit $status
