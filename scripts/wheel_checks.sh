#!/usr/bin/env bash
# Checks of a built wheel that the tests cannot make from inside it:
#   - it is tagged cp312-abi3,
#   - abi3audit --strict finds no symbol outside the 3.12 stable ABI,
#   - the type stubs agree with the built module (mypy's stubtest).
# Installs its tools and the wheel into a virtual environment of its own.
#
#   bash scripts/wheel_checks.sh dist/corvane-*.whl
#
# CORVANE_WORK (default build/ci) is where the environment goes; CORVANE_PYTHON
# the interpreter it is made with (default: pyenv's newest 3.12, else python3.12).
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 WHEEL" >&2; exit 2; }
wheel=$(realpath "$1")
cd "$(dirname "$0")/.."
work=$(realpath -m "${CORVANE_WORK:-build/ci}")
venv=$work/venv-wheel-checks
py=${CORVANE_PYTHON:-$(ls -d "$HOME"/.pyenv/versions/3.12.*/bin/python3.12 2>/dev/null |
    sort -V | tail -n 1)}
py=${py:-python3.12}

case "$(basename "$wheel")" in
    corvane-*-cp312-abi3-*.whl) ;;
    *) echo "$wheel: not a cp312-abi3 wheel of corvane" >&2; exit 1 ;;
esac

mkdir -p "$work"
"$py" -m venv --clear "$venv"
"$venv/bin/pip" install -q abi3audit mypy "$wheel[all]"

echo "abi3audit --strict"
"$venv/bin/abi3audit" --strict --summary "$wheel"

echo "stubtest"
# From outside the source tree, so that the installed package is the one checked.
(cd "$work" && "$venv/bin/python" -m mypy.stubtest corvane)
