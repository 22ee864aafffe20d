#!/usr/bin/env bash
# House tooling: ruff (ruff.toml) for Python, clang-format (.clang-format) and clang-tidy
# (.clang-tidy) for C++. Installs what it needs: ruff, cmake and ninja into a virtual
# environment under build/, clang-format-19 and clang-tidy-19 from Debian.
#
#   bash scripts/lint.sh [--fix] [PATH...]
#
# Without --fix it only checks, and fails on any finding or on any file whose layout the
# formatters would change. With --fix it applies ruff's safe fixes, ruff format and
# clang-format in place (clang-tidy findings are never fixed automatically). PATHs limit
# it to those files or folders; the default is the whole tree.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
work=${CORVANE_WORK:-$PWD/build/ci}
venv=$work/venv-lint
# One pinned version: another ruff may lay out the same code differently.
RUFF=ruff==0.17.7
LLVM=19

fix=0
if [ "${1:-}" = "--fix" ]; then
    fix=1
    shift
fi
paths=("$@")
[ ${#paths[@]} -gt 0 ] || paths=(.)


step "Tools"
need_debian_packages "clang-format-$LLVM" "clang-tidy-$LLVM" g++-aarch64-linux-gnu
if [ ! -x "$venv/bin/ruff" ] || [ "$("$venv/bin/ruff" --version)" != "ruff ${RUFF#ruff==}" ]; then
    python3 -m venv --clear "$venv"
    "$venv/bin/pip" install -q "$RUFF" cmake ninja
fi
ruff=$venv/bin/ruff

# Tracked files and new ones that git does not ignore, under the given paths.
files() { git ls-files -co --exclude-standard -- "${paths[@]}" | grep -E "$1" || true; }
mapfile -t cxx < <(files '\.(cpp|hpp|cc|h)$')
mapfile -t tidy < <(files '^src/.*\.cpp$')

status=0
step "ruff"
if [ $fix = 1 ]; then
    "$ruff" check --fix "${paths[@]}" || status=1
    "$ruff" format "${paths[@]}"
else
    "$ruff" check "${paths[@]}" || status=1
    "$ruff" format --check --diff "${paths[@]}" || status=1
fi

step "clang-format (${#cxx[@]} files)"
if [ ${#cxx[@]} -gt 0 ]; then
    if [ $fix = 1 ]; then
        "clang-format-$LLVM" -i "${cxx[@]}"
    else
        "clang-format-$LLVM" --dry-run -Werror "${cxx[@]}" || status=1
    fi
fi

step "clang-tidy (${#tidy[@]} files)"
if [ ${#tidy[@]} -gt 0 ]; then
    # The compile commands of the module build (the core and the binding) for clang: the
    # flags that CMake chooses for clang are the ones clang-tidy understands.
    py312=$(ls -d "$HOME"/.pyenv/versions/3.12.*/bin/python3.12 2>/dev/null | sort -V | tail -n 1)
    CXX=clang++-$LLVM "$venv/bin/cmake" -S . -B "$work/lint" -G Ninja \
        -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
        -DCORVANE_BUILD_MODULE=ON -DBUILD_TESTING=OFF \
        -DPython_EXECUTABLE="${py312:-$(command -v python3.12)}" >"$work/lint-cmake.log" 2>&1 ||
        { cat "$work/lint-cmake.log"; exit 1; }
    for f in "${tidy[@]}"; do
        # Kernels of another target (NEON) are not in the host's build: checked as aarch64
        # code against the cross headers.
        target=()
        case "$f" in
            *_neon.cpp) target=(-- --target=aarch64-linux-gnu -std=c++20 -DCORVANE_HAVE_NEON -Isrc/core) ;;
        esac
        "clang-tidy-$LLVM" -p "$work/lint" --quiet "$f" "${target[@]}" \
            2> >(grep -v 'warnings generated' >&2) || status=1
    done
fi

[ $status = 0 ] && step "lint clean" || step "lint found problems"
exit $status
