#!/usr/bin/env bash
# Checks that the tests' recorded positions name their sources relative to the checkout, as
# `tests/auto_pick_integration.cpp`, in a build that the presets do not make: by default the
# Unix Makefiles generator, which runs the compiler in each target's own build directory, with
# every compile through ccache and its CCACHE_BASEDIR, which hands the compiler paths relative to
# that directory. It configures such a build twice, in a scratch directory inside the checkout
# (build/check-positions-*) and in one outside it (under TMPDIR), builds auto_pick_integration
# alone in each, and fails unless, in each:
#   - every `file` of `auto_pick_integration --list --format json` is `tests/...` and names a file
#     of the checkout, one for each test listed;
#   - a failing test's header names the same file and line as the listing: the run uses
#     /bin/true as its tolv, whatever TARGET_FILE_tolv the caller set, so that
#     emits_auto_pick_on_clean_startup fails.
# Both scratch directories are removed at the end. Takes about 5 minutes on two cores with an
# empty compiler cache, and about a minute with a warm one.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    cat <<'EOF'
Usage: scripts/check-positions.sh [--generator NAME] [--without-ccache]

Builds auto_pick_integration in a scratch directory inside the checkout and in one outside it,
and fails unless its listing (--list --format json) and a failing test's header name each test's
source as tests/... relative to the checkout.

  --generator NAME   the CMake generator (default: Unix Makefiles)
  --without-ccache   compile without ccache (default: through ccache, installed when missing)
  -h, --help         print this help
EOF
}

generator="Unix Makefiles"
with_ccache=true
while [[ $# -gt 0 ]]; do
    case $1 in
        -h | --help)
            usage
            exit 0
            ;;
        --generator)
            [[ $# -ge 2 ]] || { echo "check-positions: --generator needs a name" >&2; exit 2; }
            generator=$2
            shift 2
            ;;
        --without-ccache)
            with_ccache=false
            shift
            ;;
        *)
            echo "check-positions: unknown argument '$1'; try --help" >&2
            exit 2
            ;;
    esac
done

if $with_ccache; then
    scripts/setup.sh ccache >&2
else
    scripts/setup.sh >&2
fi
source scripts/configure.sh

checkout=$PWD
# The directory name says which build it is, so that two checks with different settings can
# run in one checkout.
slug=$(tr -c 'A-Za-z0-9\n' - <<<"$generator" | tr '[:upper:]' '[:lower:]')
if $with_ccache; then
    slug+=-ccache
fi
inside="$checkout/build/check-positions-$slug"
outside_parent=$(mktemp -d)
outside="$outside_parent/build"
work=$(mktemp -d)
trap 'rm -rf "$inside" "$outside_parent" "$work"' EXIT

failures=()
fail() {
    echo "check-positions: FAILED: $*" >&2
    failures+=("$*")
}

# check_build WHERE DIR: configures, builds and checks the build in DIR; WHERE says which it is.
check_build() {
    local where=$1 dir=$2 start=$SECONDS log="$work/build.log"
    local cmake_args=(-S "$checkout" -B "$dir" -G "$generator")
    if ! $with_ccache; then
        cmake_args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=)
    fi
    if [[ "${CI:-}" == true ]]; then
        cmake_args+=(-DTOLV_WARNINGS_AS_ERRORS=ON)
    fi
    rm -rf "$dir"
    echo "== $generator, $where: $dir" >&2
    if ! { cmake "${cmake_args[@]}" && cmake --build "$dir" --target auto_pick_integration; } \
        >"$log" 2>&1; then
        cat "$log" >&2
        fail "$where: the build failed (its output is above)"
        return 0
    fi
    # The case that rewrites paths is the one checked: every compile through ccache, with the
    # checkout as its base directory; or, without ccache, none.
    local launched
    launched=$(grep -rl --include=build.make --include='*.ninja' -F "CCACHE_BASEDIR=$checkout" \
        "$dir" | head -n 1 || true)
    if $with_ccache && [[ -z "$launched" ]]; then
        fail "$where: the build does not compile through ccache with CCACHE_BASEDIR=$checkout"
        return 0
    fi
    if ! $with_ccache && [[ -n "$launched" ]]; then
        fail "$where: the build compiles through ccache ($launched), though it was not to"
        return 0
    fi

    local program="$dir/bin/auto_pick_integration"
    if ! "$program" --list --format json >"$work/listing.json" 2>"$work/listing.err"; then
        fail "$where: --list --format json failed: $(cat "$work/listing.err")"
        return 0
    fi
    # "NAME FILE LINE" for each test listed: the listing has one key a line.
    awk -F'"' '/^ *"name": / { name = $4 } /^ *"file": / { file = $4 }
        /^ *"line": / { line = $3; gsub(/[^0-9]/, "", line); print name, file, line }' \
        "$work/listing.json" >"$work/positions"
    local count
    count=$(sed -n 's/^ *"count": \([0-9]*\)$/\1/p' "$work/listing.json")
    if [[ -z "$count" || "$count" -eq 0 || $(wc -l <"$work/positions") -ne "$count" ]]; then
        fail "$where: the listing gives $(wc -l <"$work/positions") positions for ${count:-no} tests:" \
            "$(head -c 600 "$work/listing.json")"
        return 0
    fi
    local name file line ok=true
    while read -r name file line; do
        if [[ ! "$file" =~ ^tests/[A-Za-z0-9_./-]+$ || "$file" == *..* ]]; then
            fail "$where: $name is listed in \"$file\", not in a file under tests/ of the checkout"
            ok=false
        elif [[ ! -f "$checkout/$file" ]]; then
            fail "$where: $name is listed in $file, which the checkout does not have"
            ok=false
        elif [[ -z "$line" || "$line" -eq 0 ]]; then
            fail "$where: $name is listed in $file without a line"
            ok=false
        fi
    done <"$work/positions"
    $ok || return 0

    # A failing test's header names the position that the listing gives.
    local failing=emits_auto_pick_on_clean_startup expected status=0
    expected=$(awk -v name="$failing" '$1 == name { print $2 ":" $3 }' "$work/positions")
    if [[ -z "$expected" ]]; then
        fail "$where: the listing has no $failing"
        return 0
    fi
    TARGET_FILE_tolv=/bin/true "$program" --exact "$failing" >"$work/run.out" 2>&1 || status=$?
    if [[ $status -ne 101 ]]; then
        fail "$where: $failing against /bin/true exited $status, not 101: $(tail -n 20 "$work/run.out")"
        return 0
    fi
    if ! grep -qxF -- "---- $failing ($expected) ----" "$work/run.out"; then
        fail "$where: the failure header does not name $expected:" \
            "$(grep -F -- "---- $failing" "$work/run.out" || tail -n 20 "$work/run.out")"
        return 0
    fi
    echo "check-positions: $where: $count tests listed in $(cut -d' ' -f2 "$work/positions" |
        sort -u | paste -sd ' ' -), and the failure header names $expected" \
        "($((SECONDS - start))s)" >&2
}

check_build "inside the checkout" "$inside"
check_build "outside the checkout" "$outside"

if [[ ${#failures[@]} -gt 0 ]]; then
    echo "check-positions: FAILED: ${#failures[@]} checks failed; the first: ${failures[0]}" >&2
    exit 1
fi
echo "check-positions: ok: $generator$($with_ccache && echo ", through ccache"), inside and" \
    "outside the checkout: every position names tests/... relative to it"
