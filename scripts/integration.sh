#!/usr/bin/env bash
# Builds tolv and auto_pick_integration, then runs the hook's integration tests against that
# tolv, or against the one that the caller's TARGET_FILE_tolv names. Arguments go to the test
# executable: name filters, --exact, --test-threads N, ...
# With --watch first: does that again on every save of a file under src/ (with Debian's entr),
# until Ctrl-C; the other arguments go to each run.
set -euo pipefail

usage() {
    cat <<'EOF'
Usage: scripts/integration.sh [--watch] [TEST-ARGUMENT...]

Builds tolv and auto_pick_integration (the dev preset, or ci under CI=true, or PRESET) and runs
the four integration tests against that tolv, or against the one that TARGET_FILE_tolv names.
The arguments go to auto_pick_integration: name filters, --exact, --list --format json, ...;
build/dev/bin/auto_pick_integration --help lists them. Standard output carries the test
executable's output alone; setup's and the build's lines go to standard error.

  --watch      run again on every save of a file under src/, until Ctrl-C
  -h, --help   print this help (only as the first argument, or after --watch)
EOF
}
case ${1:-} in
    -h | --help) usage; exit 0 ;;
    --watch)
        case ${2:-} in
            -h | --help) usage; exit 0 ;;
        esac
        ;;
esac
caller_directory=$PWD
cd "$(dirname "$0")/.."
source scripts/configure.sh
absolute_target_file_tolv "$caller_directory"

if [[ "${1:-}" == --watch ]]; then
    shift
    scripts/setup.sh entr >&2
    # entr takes keys from the terminal (space reruns, q quits); without one it must not try.
    flags=(-c -d)
    if ! { true </dev/tty; } 2>/dev/null; then
        flags+=(-n)
    fi
    # -d: a file added under src/ ends entr with status 2, and the list is made again with it.
    while true; do
        status=0
        find src -type f | entr "${flags[@]}" scripts/integration.sh "$@" || status=$?
        [[ $status -eq 2 ]] || exit "$status"
    done
fi

# Only the test executable writes to standard output, so that what it prints can be piped on
# (`scripts/integration.sh --list --format json | jq .`); the build's own output goes to stderr.
scripts/setup.sh >&2
preset=$(build_preset)
configure_once "$preset" >&2
cmake --build --preset "$preset" --target tolv auto_pick_integration >&2

# The caller's TARGET_FILE_tolv, when set, is the tolv under test, as it is for the test
# executable run by hand. Otherwise the script sets nothing: the test executable takes the tolv
# just built beside it, and the line that names the tolv under test says that, rather than
# naming a variable that the caller never set.
exec "$PWD/build/$preset/bin/auto_pick_integration" "$@"
