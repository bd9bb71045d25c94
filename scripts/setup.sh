#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, where they are missing.
# Arguments name further packages that a particular script needs.
set -euo pipefail

case ${1:-} in
    -h | --help)
        cat <<'EOF'
Usage: scripts/setup.sh [PACKAGE...]

Installs, with apt-get (through sudo when not run as root), the Debian packages that the build and
the tests need and the PACKAGEs named, where they are missing; does nothing when none is.

  -h, --help   print this help
EOF
        exit 0
        ;;
esac
for argument in "$@"; do
    if [[ $argument == -* ]]; then
        echo "setup: unknown option '$argument'; try --help" >&2
        exit 2
    fi
done

# zip and unzip: a test makes and unpacks Bazel's outputs.zip as a replay under Bazel does.
# lld: Debug builds link tolv with it, for a quicker edit-to-verdict loop.
packages=(cmake ninja-build g++ lld nlohmann-json3-dev libgtest-dev libxml2-dev zip unzip "$@")

# One query for all of them: it runs before every build of the developer's loop, so that it
# costs one process when nothing is missing. A package that dpkg does not know is not listed.
declare -A installed=()
while read -r package status; do
    [[ "$status" == "install ok installed" ]] && installed[$package]=1
done < <(dpkg-query -W -f='${binary:Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for package in "${packages[@]}"; do
    [[ -n "${installed[$package]:-}" || -n "${installed[$package:amd64]:-}" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "setup: installing ${missing[*]}" >&2
if [[ $(id -u) -eq 0 ]]; then
    sudo=()
elif command -v sudo >/dev/null; then
    sudo=(sudo)
else
    echo "setup: missing packages ${missing[*]}; install them as root" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
