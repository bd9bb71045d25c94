#!/usr/bin/env bash
# Cross-builds the whole project for Windows x86-64 with MinGW-w64 and runs the whole test suite
# under Wine, installing MinGW-w64 and Wine where they are missing. Arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh g++-mingw-w64-x86-64-posix mingw-w64 wine wine64

cmake --preset windows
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

# Under load, Wine now and then refuses to create a process (ERROR_INTERNAL_ERROR, 1359); a test
# that fails for that passes when run again, while a real fault fails twice.
ctest --preset windows -j "$(nproc)" --repeat until-pass:2 "$@"
