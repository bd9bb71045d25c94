#!/usr/bin/env bash
# Fails unless docs/layout.md names every C++ source and header of the project. Under src/ and
# testkit/ each file must match a name or pattern that the layout gives (`process.*`,
# `containment_*.cpp`, `registry_file*`, a plain file name). Under tests/, bench/ and fuzz/ a
# directory that the layout describes as a whole (`unit/`, `support/`) names the files in it.
# Prints each file that is not named. Run from anywhere; CTest runs it as
# layout.names_every_file.
set -euo pipefail

usage() {
    cat <<'EOF'
Usage: scripts/check-layout.sh

Fails unless docs/layout.md names every C++ source and header of the project, and prints each
file that it does not name. Reads the tree only. Takes no arguments.

  -h, --help   print this help
EOF
}
case ${1:-} in
    -h | --help) usage; exit 0 ;;
esac
if [[ $# -gt 0 ]]; then
    echo "check-layout: unknown argument '$1'; try --help" >&2
    exit 2
fi
shopt -s extglob
cd "$(dirname "$0")/.."

# Every word of the layout that looks like a file name or a pattern of them: it has a dot or a
# star, or ends a directory with a slash; backticks, commas and parentheses around it go.
mapfile -t patterns < <(tr -s ' \t,;()`' '\n' <docs/layout.md | grep -E '[.*]' |
    grep -Ev '^(\.|\.\.|\.\.\.|e\.g\.|i\.e\.)$' | sort -u)
# The directories it describes as a whole: a word that ends with a slash at the start of a line.
mapfile -t directories < <(sed -n 's|^ *\([a-z_]*\)/ .*|\1|p' docs/layout.md | sort -u)

unnamed=()
while IFS= read -r file; do
    name=${file##*/}
    matched=false
    for pattern in "${patterns[@]}"; do
        # A pattern may carry its directory (testkit/os/process.*) or not (process.*); the
        # layout's <concept> and <platform> placeholders stand for any text.
        glob=${pattern//<*([^>])>/*}
        glob=${glob//<concept>/*}
        glob=${glob//<platform>/*}
        # shellcheck disable=SC2053 # the pattern is a glob on purpose
        if [[ $name == ${glob##*/} ]]; then
            matched=true
            break
        fi
    done
    if ! $matched && [[ $file != src/* && $file != testkit/* ]]; then
        parent=${file%/*}
        parent=${parent##*/}
        for directory in "${directories[@]}"; do
            [[ $parent == "$directory" ]] && matched=true
        done
    fi
    $matched || unnamed+=("$file")
done < <(find src testkit tests bench fuzz -type f \( -name '*.cpp' -o -name '*.hpp' \) | sort)

if [[ ${#unnamed[@]} -gt 0 ]]; then
    echo "docs/layout.md does not name these files:" >&2
    printf '  %s\n' "${unnamed[@]}" >&2
    exit 1
fi
echo "docs/layout.md names every source file"
