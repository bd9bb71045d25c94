#!/usr/bin/env bash
# Runs `tolv plugin-session-start` once on each input that is as large as its caps allow (64 MiB
# on standard input, 4 MiB per registry file) and built to make a large document: brackets that
# never close, a flat array, a long string, a registry record of brackets. Prints each run's peak
# resident memory and wall time, and the peak as a multiple of the cap on that input, against
# the goal of at most 4 times the cap. Then runs it once on each of a few large registries, many
# live entries with long session ids, and prints the peak, the bytes written to standard output
# and standard error together, and the wall time, against the goal of a few MiB whatever the
# registry holds: a peak of at most 8 MiB and at most 4 MiB written. With BENCH_GOALS_FILE set
# (scripts/bench.sh sets it), each verdict is also added to that file, for the list of goals met
# and missed at the end.
#
# Usage: scripts/bench-tolv-inputs.sh [TOLV]   (default: TARGET_FILE_tolv when set, as for the
# tests, else build/release/bin/tolv)
#
# The peak is GNU time's maximum resident set size, measured by a small parent on purpose: Linux
# counts into a child's peak the memory of the parent it was spawned from (the address space it
# ran in until its exec), so a benchmark process that holds 60 MiB of input would report at
# least that much for every child.
set -euo pipefail

case ${1:-} in
    -h | --help)
        cat <<'EOF'
Usage: scripts/bench-tolv-inputs.sh [TOLV]

Runs TOLV (default: TARGET_FILE_tolv when set, else build/release/bin/tolv) on inputs as large as
its caps allow and on large registries, and prints each run's peak memory and wall time against
its goal. Builds nothing.

  -h, --help   print this help
EOF
        exit 0
        ;;
esac
if [[ $# -gt 1 || ${1:-} == -* ]]; then
    echo "bench-tolv-inputs: expected at most one argument, the tolv to run, not '$*'; try --help" >&2
    exit 2
fi
caller_directory=$PWD
cd "$(dirname "$0")/.."
source scripts/configure.sh
absolute_target_file_tolv "$caller_directory"

tolv=${1:-${TARGET_FILE_tolv:-build/release/bin/tolv}}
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

# The registries: `$1` live entries named e00001, e00002, ... under the home `$2`, each with a
# record whose session id is `$3` bytes of `x` (and no tolv id, so the name stands in for it).
# Directories are made by one mkdir and files by the shell's own printf, which takes seconds for
# ten thousand entries where a process per file would take a minute.
live_registry() {
    local count=$1 home=$2 bytes=$3 id record
    id=$(repeat x "$bytes")
    record='{"session_id":"'$id'","state":"live"}'
    mkdir -p "$home/tolvery"
    (cd "$home/tolvery" && seq -f 'e%05g' 1 "$count" | xargs mkdir)
    for entry in "$home"/tolvery/e*; do
        : >"$entry/ready"
        printf '%s' "$record" >"$entry/info.json"
    done
}

# Runs tolv on the start-up event with QOR_HOME at `$2`, and prints the figures under the label
# `$1`, with the first line that tolv wrote on standard error.
run_registry() {
    local label=$1 home=$2
    env -u TOLV_HANDOFF_CHILD -u TOLV_ECHO_COMMUNE -u TOLV_SKIP_RESUME -u ZORIRI_CODE_TEAM_NAME \
        QOR_HOME="$home" /usr/bin/time -o "$work/time" -f '%M %e %x' \
        "$tolv" plugin-session-start <"$work/event" >"$work/out" 2>"$work/err" || true
    local kib seconds code written
    read -r kib seconds code < <(tail -n 1 "$work/time")
    written=$(($(wc -c <"$work/out") + $(wc -c <"$work/err")))
    awk -v label="$label" -v kib="$kib" -v written="$written" -v s="$seconds" -v code="$code" \
        -v peak_goal="$registry_peak_goal" -v written_goal="$registry_written_goal" \
        -v goals="${BENCH_GOALS_FILE:-}" -v lines="$(wc -l <"$work/err")" \
        -v said="$(head -n 1 "$work/err" | cut -c 1-120)" 'BEGIN {
        mib = kib / 1024
        written_mib = written / 1048576
        verdict = mib <= peak_goal && written_mib <= written_goal ? "met" : "MISSED"
        printf "%-46s %6.1f MiB peak, %9.3f MiB written (goal <= %d MiB and <= %d MiB: %s), %6.2f s, exit %d\n",
            label, mib, written_mib, peak_goal, written_goal, verdict, s, code
        if (said != "") printf "    %d lines on standard error, the first: %s\n", lines, said
        if (goals != "") printf "%s\ttolv on a large registry, %s: %.1f MiB peak, %.3f MiB written (goal <= %d MiB and <= %d MiB)\n",
            verdict, label, mib, written_mib, peak_goal, written_goal >> goals
    }'
}

registry_peak_goal=8
registry_written_goal=4
echo "tolv plugin-session-start on large registries ($tolv)"
live_registry 40 "$work/long-ids" $((4 * mib - 100))
run_registry "40 live entries, 4 MiB session id each" "$work/long-ids"
rm -rf "$work/long-ids"
live_registry 1000 "$work/mid-ids" $((60 * 1024))
run_registry "1,000 live entries, 60 KiB session id each" "$work/mid-ids"
rm -rf "$work/mid-ids"
live_registry 10000 "$work/many" 1024
run_registry "10,000 live entries, 1 KiB session id each" "$work/many"
rm -rf "$work/many"
# A record of 100,000 values, each an empty object under a key of its own: the costliest document
# that the per-file limits let a record make (100,000 map nodes, about 19 MiB), until records got
# a value limit of their own (1,000) and are now refused at their 1,001st value.
mkdir -p "$work/objects-home/tolvery"
{ printf '{"state":"live","session_id":"s",'; seq -f '"k%g":{},' 1 99990 | tr -d '\n'
  printf '"end":{}}'; } >"$work/objects-record"
for i in $(seq -w 1 40); do
    mkdir "$work/objects-home/tolvery/o$i"
    : >"$work/objects-home/tolvery/o$i/ready"
    cp "$work/objects-record" "$work/objects-home/tolvery/o$i/info.json"
done
run_registry "40 live entries, 100,000 values in each record" "$work/objects-home"
