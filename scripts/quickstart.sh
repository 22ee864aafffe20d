#!/usr/bin/env bash
# Install corvane with every extra into .venv and decode a bundled sample frame to
# build/sample.png.
# Uses the first Python 3.12 or later that runs: python3.13 or python3.12 on PATH, else
# pyenv's newest 3.12 or 3.13 (its shims can stand on PATH without a version behind them).
set -euo pipefail
cd "$(dirname "$0")/.."

py=
for cand in python3.13 python3.12 $(ls -d "$HOME"/.pyenv/versions/3.1[23].*/bin/python3.1[23] 2>/dev/null |
    sort -V -r); do
    if "$cand" -c 'import sys; assert sys.version_info >= (3, 12)' 2>/dev/null; then
        py=$cand
        break
    fi
done
[ -n "$py" ] || { echo "corvane needs Python 3.12 or later" >&2; exit 1; }

"$py" -m venv .venv
.venv/bin/pip install -q '.[all]'
mkdir -p build
.venv/bin/corvane decode --sample -o build/sample.png
