#!/usr/bin/env bash
# The source distribution, as a user without a fitting wheel gets it:
#   - builds it, and checks its file list: every tracked file a build needs (src/, python/,
#     CMakeLists.txt, pyproject.toml, README.md, LICENSE if there is one), and nothing that
#     git does not track (build trees, environments, caches) or that only developers use,
#   - unpacks it, makes that copy read-only (a read-only bind mount; it needs root) and
#     installs it from there with pip into a fresh Python 3.13 environment, compiling there,
#   - runs the sdist's own Python suite against that installation.
#
#   bash scripts/sdist_checks.sh
#
# CORVANE_WORK (default build/ci) is where it works; CORVANE_PYTHON the interpreter it
# installs into (default: pyenv's newest 3.13, else python3.13).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
root=$PWD
work=$(realpath -m "${CORVANE_WORK:-build/ci}")
py=${CORVANE_PYTHON:-$(find_python 3.13)}
v=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
tools=$work/venv-sdist-tools
venv=$work/venv-sdist-$v
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
mkdir -p "$work"

if [ ! -x "$tools/bin/pyproject-build" ]; then
    "$(find_python 3.12)" -m venv --clear "$tools"
    "$tools/bin/pip" install -q build
fi
rm -rf "$work/sdist"
"$tools/bin/pyproject-build" --sdist --outdir "$work/sdist" . >"$work/sdist.log" 2>&1 ||
    { cat "$work/sdist.log"; exit 1; }
sdist=$(ls "$work"/sdist/corvane-*.tar.gz)
echo "$sdist ($(stat -c %s "$sdist") bytes)"

status=0
top=$(basename "$sdist" .tar.gz)
tar -tzf "$sdist" | grep -v '/$' | sed "s|^$top/||" | sort >"$work/sdist-files.txt"
git ls-files -- src python CMakeLists.txt pyproject.toml README.md 'LICENSE*' | sort >"$work/sdist-needed.txt"
missing=$(comm -13 "$work/sdist-files.txt" "$work/sdist-needed.txt")
[ -z "$missing" ] || { echo "missing from the sdist:" $missing >&2; status=1; }
# Everything else must be a tracked file outside the developer setup (or PKG-INFO); of the
# scripts, the tests import make_samples.py.
git ls-files | grep -Ev '^(\.ci|\.github|bench)/|^scripts/.*\.sh$|^\.' | sort >"$work/sdist-allowed.txt"
extra=$(grep -vx PKG-INFO "$work/sdist-files.txt" | comm -23 - "$work/sdist-allowed.txt")
[ -z "$extra" ] || { echo "not for the sdist:" $extra >&2; status=1; }
echo "$(wc -l <"$work/sdist-files.txt") files; all of src/ python/ and the build files"
[ $status = 0 ] || exit 1

src=$work/sdist-src
ro=$work/sdist-ro
if mountpoint -q "$ro" 2>/dev/null; then umount "$ro"; fi
rm -rf "$src" "$ro"
mkdir -p "$src" "$ro"
tar -xzf "$sdist" -C "$src" --strip-components=1
target=$src
if mount --bind "$src" "$ro" 2>/dev/null; then
    trap 'umount "$ro"' EXIT
    if mount -o remount,ro,bind "$ro" && ! touch "$ro/.probe" 2>/dev/null; then
        target=$ro
        echo "installing from a read-only bind mount of the unpacked sdist"
    fi
fi
[ "$target" = "$ro" ] || echo "no read-only bind mount here; installing from a writable copy"

"$py" -m venv --clear "$venv"
start=$SECONDS
"$venv/bin/pip" install -q "$target[test]" >"$work/sdist-install.log" 2>&1 ||
    { cat "$work/sdist-install.log"; exit 1; }
echo "built and installed with Python $v in $((SECONDS - start)) s"
# The suite from outside the source copy (its files stay untouched), on the installation.
(cd "$work" && "$venv/bin/python" -m pytest -q -p no:cacheprovider "$src/tests/python")
cd "$root"
