#!/usr/bin/env bash
# Runs `tolv plugin-session-start` once on each input that is as large as its caps allow (64 MiB
# on standard input, 4 MiB per registry file) and built to make a large document: brackets that
# never close, a flat array, a long string, a registry record of brackets. Prints each run's peak
# resident memory and wall time, and the peak as a multiple of the cap on that input, against
# the goal of at most 4 times the cap. With BENCH_GOALS_FILE set (scripts/bench.sh sets it), each
# verdict is also added to that file, for the list of goals met and missed at the end.
#
# Usage: scripts/bench-tolv-inputs.sh [TOLV]   (default build/release/bin/tolv)
#
# The peak is GNU time's maximum resident set size, measured by a small parent on purpose: Linux
# counts into a child's peak the memory of the parent it was spawned from (the address space it
# ran in until its exec), so a benchmark process that holds 60 MiB of input would report at
# least that much for every child.
set -euo pipefail
cd "$(dirname "$0")/.."

tolv=${1:-build/release/bin/tolv}
[[ -x "$tolv" ]] || { echo "bench-tolv-inputs: no tolv at $tolv" >&2; exit 1; }
[[ -x /usr/bin/time ]] || scripts/setup.sh time

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mib=$((1 << 20))
goal=4

# Writes `$1` over and over, `$2` bytes in all. `yes` ends on a broken pipe, which is expected.
repeat() { yes -- "$1" | tr -d '\n' | head -c "$2" || true; }

event='{"source":"startup","session_id":"00000000-0000-4000-8000-000000000000"}'
record='{"tolv_id":"good","started":"2026-05-16 00:00:00 PDT","mode":"listen","pid":1,'
record+='"session_id":"s1","state":"live","parent_pid":1}'

empty="$work/empty-home"
mkdir -p "$empty"
registry="$work/registry-home"
mkdir -p "$registry/tolvery/good" "$registry/tolvery/deep"
: >"$registry/tolvery/good/ready"
printf '%s' "$record" >"$registry/tolvery/good/info.json"
: >"$registry/tolvery/deep/ready"
repeat '[' $((4 * mib)) >"$registry/tolvery/deep/info.json"

printf '%s' "$event" >"$work/event"
repeat '[' $((60 * mib)) >"$work/brackets"
repeat '{"a":' $((60 * mib)) >"$work/objects"
# An even number of bytes of `0,` ends on a whole `0,`, which the last `0]` closes.
{ printf '['; repeat '0,' $((60 * mib - 4)); printf '0]'; } >"$work/flat"
{ printf '{"source":"startup","session_id":"'; repeat x $((60 * mib - 40)); printf '"}'; } \
    >"$work/long-id"

# Runs tolv on the file `$4` with QOR_HOME at `$3`, and prints the figures under the label `$1`
# for a cap of `$2` MiB, with the first line that tolv wrote on standard error.
run() {
    local label=$1 cap=$2 home=$3 input=$4
    env -u TOLV_HANDOFF_CHILD -u TOLV_ECHO_COMMUNE -u TOLV_SKIP_RESUME -u ZORIRI_CODE_TEAM_NAME \
        QOR_HOME="$home" /usr/bin/time -o "$work/time" -f '%M %e %x' \
        "$tolv" plugin-session-start <"$input" >/dev/null 2>"$work/err" || true
    local kib seconds code
    read -r kib seconds code < <(tail -n 1 "$work/time")
    awk -v label="$label" -v kib="$kib" -v cap="$cap" -v s="$seconds" -v code="$code" \
        -v goal="$goal" -v goals="${BENCH_GOALS_FILE:-}" \
        -v said="$(head -n 1 "$work/err" | cut -c 1-120)" 'BEGIN {
        multiple = kib / 1024 / cap
        verdict = multiple <= goal ? "met" : "MISSED"
        printf "%-46s %6.0f MiB = %5.2f x the %2d MiB cap (goal <= %d x: %s), %6.2f s, exit %d\n",
            label, kib / 1024, multiple, cap, goal, verdict, s, code
        if (said != "") printf "    %s\n", said
        # The verdict for the list at the end of scripts/bench.sh, in the form that
        # auto_pick_bench writes.
        if (goals != "") printf "%s\ttolv peak memory, %s: %.2f x the cap (goal <= %d x)\n",
            verdict, label, multiple, goal >> goals
    }'
}

echo "tolv plugin-session-start on inputs at its caps ($tolv)"
run "60 MiB of [ on standard input" 64 "$empty" "$work/brackets"
run "60 MiB of {\"a\": on standard input" 64 "$empty" "$work/objects"
run "flat array of 60 MiB of 0, on standard input" 64 "$empty" "$work/flat"
run "event with a 60 MiB session id" 64 "$empty" "$work/long-id"
run "registry file of 4 MiB of [" 4 "$registry" "$work/event"
