#!/usr/bin/env bash
# Cross-builds the whole project for Windows x86-64 with MinGW-w64 and runs the whole test suite
# under Wine, installing MinGW-w64 and Wine where they are missing. Arguments go to ctest.
set -euo pipefail

usage() {
    cat <<'EOF'
Usage: scripts/test-windows.sh [CTEST-ARGUMENT...]

Cross-builds the whole project for Windows x86-64 with MinGW-w64 (the windows preset) and runs the
whole test suite under Wine, repeating once the tests that failed only because Wine refused to
create a process. Installs MinGW-w64 and Wine where missing. The arguments go to ctest.

  -h, --help   print this help (only as the first argument)
EOF
}
case ${1:-} in
    -h | --help) usage; exit 0 ;;
esac
cd "$(dirname "$0")/.."

source scripts/configure.sh
refuse_target_file_tolv test-windows "CTest gives every test the tolv that the build's cache" \
    "names; configure with cmake --preset windows -DTOLV_UNDER_TEST=PATH (a path as Wine sees it," \
    "Z:/...) instead"

scripts/setup.sh g++-mingw-w64-x86-64-posix mingw-w64 wine wine64

configure_once windows
cmake --build --preset windows

# A fresh prefix inside the build tree, made once, with a persistent wineserver. Wine's
# background processes start here, away from CTest's output pipes: started by a test, they
# would hold those pipes open and stall every test until they exit.
export WINEDEBUG=-all
export WINEPREFIX="$PWD/build/windows/wineprefix"
export WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
setsid wineserver -p </dev/null >/dev/null 2>&1 &
trap 'wineserver -k || true' EXIT
wineboot -i </dev/null >/dev/null 2>&1

# Under load, Wine now and then refuses to create a process (ERROR_INTERNAL_ERROR, which our
# errors show as "(os error 1359)"), or a Wine process loses its connection to the wineserver and
# Wine itself says "wine client error:" before the test ran at all. A test that failed for that,
# and only such a test, runs once more, and the console says so; any other failure stands, so an
# intermittent fault of ours is seen.
temporary=build/windows/Testing/Temporary
mkdir -p "$temporary"
started="$temporary/run-started"
touch "$started"
status=0
ctest --preset windows -j "$CTEST_PARALLEL_LEVEL" "$@" || status=$?
[[ $status -eq 0 ]] && exit 0

# A list of failed tests from this run, not one that an earlier run left.
[[ -s $temporary/LastTestsFailed.log && $temporary/LastTestsFailed.log -nt $started ]] ||
    exit "$status"
refused=()
others=()
while IFS=: read -r _ name; do
    # The test's block in CTest's log runs from its "Test: <name>" line to its end-time line.
    if awk -v name="$name" '
        $0 ~ /^[0-9]+\/[0-9]+ Test: / && substr($0, index($0, "Test: ") + 6) == name { inside = 1 }
        inside && (index($0, "(os error 1359)") || index($0, "wine client error:") == 1) {
            found = 1
        }
        inside && index($0, "\"" name "\" end time:") == 1 { inside = 0 }
        END { exit !found }' "$temporary/LastTest.log"; then
        refused+=("$name")
    else
        others+=("$name")
    fi
done <"$temporary/LastTestsFailed.log"

if [[ ${#others[@]} -gt 0 ]]; then
    echo "test-windows: ${#others[@]} tests failed for reasons of their own; none is repeated" >&2
    exit "$status"
fi
echo "test-windows: repeating ${#refused[@]} tests that failed only because Wine refused to" \
    "create a process (os error 1359) or lost its wineserver: ${refused[*]}" >&2
pattern=$(printf '%s\n' "${refused[@]}" | sed 's/[][\.*^$+?(){}|]/\\&/g' | paste -sd '|')
ctest --preset windows "$@" -R "^($pattern)\$"
