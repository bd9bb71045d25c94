#!/usr/bin/env bash
# Times the tolv developer's loop: from saving a change to src/session_start.cpp to the four
# tests' verdict through scripts/integration.sh, in the dev preset (Debug), against a run of the
# same script with nothing changed. Each edit is a new constant, so that the compiler runs every
# time (a changed comment would be a hit in ccache). The file is restored at the end, also when
# the script is interrupted.
# RUNS sets the number of timed edits and of no-op runs (default 10). Prints the median, min and
# max of each, in seconds, and whether the loop met its goal of 2 s.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/configure.sh
refuse_target_file_tolv bench-loop "the loop times the tolv built from each edit, and" \
    "scripts/integration.sh would test the one named instead; unset it"

runs=${RUNS:-10}
file=src/session_start.cpp
saved=$(mktemp)
cp "$file" "$saved"
trap 'cp "$saved" "$file"; rm -f "$saved"' EXIT

# The first run builds whatever is missing; it is not timed.
scripts/integration.sh >/dev/null 2>&1

seconds_of() {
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

edits=()
noops=()
stamp=$(date +%s)
for ((i = 1; i <= runs; i++)); do
    cp "$saved" "$file"
    printf '\nnamespace tolv {\n[[maybe_unused]] constexpr int loop_edit_%s_%s = %s;\n}\n' \
        "$stamp" "$i" "$i" >>"$file"
    edits+=("$(seconds_of scripts/integration.sh)")
    noops+=("$(seconds_of scripts/integration.sh)")
done
cp "$saved" "$file"
# Built back to the file as it was, so that the tree is left as it was found.
scripts/integration.sh >/dev/null 2>&1

edit_line=$(printf '%s\n' "${edits[@]}" | summary)
noop_line=$(printf '%s\n' "${noops[@]}" | summary)
median_ms=$(printf '%s\n' "${edits[@]}" | sort -n |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }')
echo "edit of $file to verdict: $edit_line"
echo "no-op run of scripts/integration.sh: $noop_line"
if ((median_ms <= 2000)); then
    echo "goal (2 s from edit to verdict): met"
else
    echo "goal (2 s from edit to verdict): MISSED"
fi
