#!/bin/sh
# A --run_under prefix for scripts/bazel-test.sh: runs the test, then writes into its test.log
# whether the two files of Bazel's test protocol that the test must handle are there.
#
# The files are removed first, so that "present" afterwards is the test's doing: it touches the
# shard status file to say that it shards, and it makes the premature-exit file at start and
# removes it only on an orderly exit.
for file in "${TEST_SHARD_STATUS_FILE:-}" "${TEST_PREMATURE_EXIT_FILE:-}"; do
    if [ -n "$file" ]; then
        rm -f "$file"
    fi
done
"$@"
status=$?
for variable in TEST_SHARD_STATUS_FILE TEST_PREMATURE_EXIT_FILE; do
    eval "file=\${$variable:-}"
    if [ -z "$file" ]; then
        state=unset
    elif [ -e "$file" ]; then
        state=present
    else
        state=absent
    fi
    echo "protocol probe: $variable $state after exit status $status"
done
exit "$status"
