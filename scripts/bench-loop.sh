#!/usr/bin/env bash
# Times the tolv developer's loop for each file of src/: from saving a change to the file to the
# four tests' verdict through scripts/integration.sh, in the dev preset (Debug), against a run of
# the same script with nothing changed. Each edit appends a new constant, so that the compiler
# runs every time (a changed comment would be a hit in ccache). Every file is restored at the
# end, also when the script is interrupted, and tolv is built back from the files as they were.
set -euo pipefail

usage() {
    cat <<'USAGE'
Usage: scripts/bench-loop.sh [FILE...]

Times edit-to-verdict through scripts/integration.sh for each FILE (default: every C++ source and
header of src/ that the dev build compiles on this platform), and prints each file's median, min
and max against the goal of 2 s, then the no-op run and the list of files that missed the goal.
RUNS sets the number of timed edits of each file and of no-op runs (default 5). Edits the files
while it runs and restores them; a missed goal does not fail the script.

  -h, --help   print this help
USAGE
}
case ${1:-} in
    -h | --help) usage; exit 0 ;;
esac
for argument in "$@"; do
    if [[ $argument == -* ]]; then
        echo "bench-loop: unknown option '$argument'; try --help" >&2
        exit 2
    fi
done

cd "$(dirname "$0")/.."
source scripts/configure.sh
refuse_target_file_tolv bench-loop "the loop times the tolv built from each edit, and" \
    "scripts/integration.sh would test the one named instead; unset it"

runs=${RUNS:-5}
if [[ $# -gt 0 ]]; then
    files=("$@")
else
    # The files that a build on this platform reads: the other platform's halves and the
    # sanitizer defaults (only in sanitizer builds) are not part of the loop.
    mapfile -t files < <(find src -maxdepth 1 \( -name '*.cpp' -o -name '*.hpp' \) \
        ! -name '*_windows.*' ! -name sanitizer_defaults.cpp | sort)
fi
for file in "${files[@]}"; do
    [[ -f $file ]] || { echo "bench-loop: no file $file" >&2; exit 2; }
done

saved=$(mktemp -d)
current=
restore() {
    if [[ -n "$current" ]]; then
        cp "$saved/copy" "$current"
    fi
    rm -rf "$saved"
}
trap restore EXIT

# The first run builds whatever is missing; it is not timed.
scripts/integration.sh >/dev/null 2>&1

milliseconds_of() {
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    echo $(((end - start) / 1000000))
}

# Median, min and max of milliseconds given one per line, as seconds.
summary() {
    sort -n | awk '{ v[NR] = $1 } END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "median %.2f s (%.2f to %.2f s, %d runs)", m / 1000, v[1] / 1000, v[NR] / 1000, NR
    }'
}

median_of() {
    sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

noops=()
for ((i = 1; i <= runs; i++)); do
    noops+=("$(milliseconds_of scripts/integration.sh)")
done

missed=()
stamp=$(date +%s)
for file in "${files[@]}"; do
    cp "$file" "$saved/copy"
    current=$file
    edits=()
    for ((i = 1; i <= runs; i++)); do
        cp "$saved/copy" "$file"
        # An inline constant is valid in a header as in a source, included any number of times.
        printf '\nnamespace tolv {\n[[maybe_unused]] inline constexpr int loop_edit_%s_%s = %s;\n}\n' \
            "$stamp" "$i" "$i" >>"$file"
        edits+=("$(milliseconds_of scripts/integration.sh)")
    done
    cp "$saved/copy" "$file"
    current=
    if (($(printf '%s\n' "${edits[@]}" | median_of) <= 2000)); then
        verdict=met
    else
        verdict=MISSED
        missed+=("$file")
    fi
    echo "edit of $file to verdict: $(printf '%s\n' "${edits[@]}" | summary): $verdict"
done
# Built back from the files as they were, so that the tree is left as it was found.
scripts/integration.sh >/dev/null 2>&1

echo "no-op run of scripts/integration.sh: $(printf '%s\n' "${noops[@]}" | summary)"
if [[ ${#missed[@]} -eq 0 ]]; then
    echo "goal (2 s from edit to verdict): met for all ${#files[@]} files"
else
    echo "goal (2 s from edit to verdict): MISSED for ${#missed[@]} of ${#files[@]} files: ${missed[*]}"
fi
