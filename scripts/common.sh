# Helpers shared by the scripts in this folder; sourced, not run.

step() { printf '\n=== %s\n' "$*"; }

# An interpreter of the given version (3.12, 3.13 ...): pyenv's newest if it has one, else
# one on PATH.
find_python() {
    local v=$1 p
    p=$(ls -d "$HOME"/.pyenv/versions/"$v".*/bin/python"$v" 2>/dev/null | sort -V | tail -n 1 || true)
    [ -n "$p" ] || p=$(command -v "python$v" || true)
    [ -n "$p" ] || { echo "python$v not found" >&2; exit 1; }
    echo "$p"
}

# Installs those of the named Debian packages that are not installed yet.
need_debian_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}
