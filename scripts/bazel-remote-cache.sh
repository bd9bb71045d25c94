#!/usr/bin/env bash
# Shows, on this machine, what a Bazel remote cache gives a team, and that our targets are
# hermetic enough for it:
#   - nginx (Debian's nginx-light, WebDAV module) serves Bazel's HTTP cache protocol, GET and PUT
#     under /ac/ and /cas/, on a free port of 127.0.0.1, with its store in a temporary directory;
#   - the store starts with what the disk cache of scripts/bazel-test.sh holds (hard links to its
#     files), so that CI's one cold build, that script's, serves this one too;
#   - "machine A" (one output root) runs `bazel test //...` against it and fills in what the store
#     lacked: everything when the disk cache was empty, nothing when that script ran just before;
#   - "machine B" (a second, fresh output root, in a fresh server) runs the same and executes no
#     compile, link or test action: every action is a remote cache hit, every test result cached;
#   - a third checkout (a copy of the tracked files) with the README edited takes everything from
#     the cache as well, since no action reads the README;
#   - the same checkout with tolv's version changed in VERSION (to one that no cache can hold)
#     runs every test again, since each has tolv as data, and the tests see the new tolv (the unit
#     tests compare `tolv --version` with the version they were compiled with; the runfiles' tolv
#     prints it).
# Everything it starts (nginx, three Bazel servers) ends when it ends, also when it fails; all of
# its files live in one temporary directory, removed at the end. Nothing tracked in the tree
# changes; convenience links that a Bazel without the prefix in .bazelrc left at the top go.
set -euo pipefail

usage() {
    cat <<'EOF'
Usage: scripts/bazel-remote-cache.sh

Serves a Bazel HTTP cache with nginx on 127.0.0.1 and shows that a second machine (a fresh output
root) takes every action and test result from it, that an edit of the README rebuilds nothing and
that a new version in VERSION runs every test again. Installs bazel-bootstrap, nginx-light, curl
and python3 where missing. Takes no arguments.

  -h, --help   print this help
EOF
}
case ${1:-} in
    -h | --help) usage; exit 0 ;;
esac
if [[ $# -gt 0 ]]; then
    echo "bazel-remote-cache: unknown argument '$1'; try --help" >&2
    exit 2
fi
cd "$(dirname "$0")/.."
# shellcheck source=scripts/bazel-common.sh
source scripts/bazel-common.sh

scripts/setup.sh bazel-bootstrap nginx-light curl python3

root_dir="$PWD"
remove_top_level_links "$root_dir"
tmp=$(mktemp -d)
remove_at_exit+=("$tmp")
# nginx's worker runs as an unprivileged user when nginx starts as root; it must reach the store.
chmod 755 "$tmp"
nginx_pid=

# Run at exit by bazel-common.sh's finish, after the Bazel servers are shut down.
cleanup() {
    local status=$1
    if [[ -n "$nginx_pid" ]]; then
        kill -TERM "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
    fi
    # The store goes first, with a plain rm: finish makes everything under $tmp writable before
    # removing it, which must not reach the disk cache's files through their hard links.
    rm -rf "$tmp/nginx/store"
    if [[ $status -ne 0 && -s "$tmp/nginx/error.log" ]]; then
        echo "bazel-remote-cache: nginx's error log:" >&2
        tail -n 20 "$tmp/nginx/error.log" >&2
    fi
}

# A port that was free a moment ago; nginx fails to start if someone took it since.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cache="http://127.0.0.1:$port"

mkdir -p "$tmp/nginx/store/ac" "$tmp/nginx/store/cas" "$tmp/nginx/temp"

# The store starts with the entries of the disk cache of scripts/bazel-test.sh, whose keys are
# those of the machines here (the flags that differ, --remote_cache, --disk_cache and the
# convenience links, enter no key): in CI, that script has just built and tested
# everything, and machine A need not do it again. Each entry is a hard link, so nothing is copied
# and the disk cache is only read; the store has the protocol's layout, ac/DIGEST and cas/DIGEST,
# where the disk cache has ac/DI/DIGEST. Where the disk cache is missing or on another file
# system, the store starts empty and machine A runs everything, as before.
seeded=0
disk_cache="$bazel_caches/disk_cache"
for kind in ac cas; do
    if [[ -d "$disk_cache/$kind" ]] &&
        ! find "$disk_cache/$kind" -mindepth 2 -maxdepth 2 -type f \
            -exec ln -t "$tmp/nginx/store/$kind" {} + 2>"$tmp/seed.err"; then
        echo "bazel-remote-cache: the store starts empty; no hard link to the disk cache:" \
            "$(head -n 1 "$tmp/seed.err")" >&2
        find "$tmp/nginx/store" -type f -delete
        break
    fi
done
seeded=$(find "$tmp/nginx/store" -type f | wc -l)

user_line=
if [[ $(id -u) -eq 0 ]]; then
    # The `user` directive applies only to a master running as root; the worker writes the store.
    # Only the directories change owner: the files are the disk cache's, which nginx only reads,
    # and replaces rather than rewrites.
    user_line="user nobody nogroup;"
    chown nobody:nogroup "$tmp/nginx/store" "$tmp/nginx/store/ac" "$tmp/nginx/store/cas" \
        "$tmp/nginx/temp"
fi
cat >"$tmp/nginx/nginx.conf" <<EOF
$user_line
daemon off;
worker_processes 1;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 256; }
http {
    access_log $tmp/nginx/access.log;
    client_body_temp_path $tmp/nginx/temp;
    proxy_temp_path $tmp/nginx/temp;
    fastcgi_temp_path $tmp/nginx/temp;
    uwsgi_temp_path $tmp/nginx/temp;
    scgi_temp_path $tmp/nginx/temp;
    server {
        listen 127.0.0.1:$port;
        root $tmp/nginx/store;
        client_max_body_size 0;
        location / {
            dav_methods PUT;
            create_full_put_path on;
        }
    }
}
EOF
echo "== nginx on $cache, store in $tmp/nginx/store"
nginx -p "$tmp/nginx" -e "$tmp/nginx/error.log" -c "$tmp/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do
    curl -s -o /dev/null "$cache/" && break
    kill -0 "$nginx_pid" 2>/dev/null || fail "nginx did not start"
    sleep 0.1
done
# The protocol in two requests: a PUT that creates its directories, and the GET of what it stored.
echo probe | curl -sf -T - "$cache/cas/probe" || fail "nginx refused a PUT under /cas/"
[[ "$(curl -sf "$cache/cas/probe")" == probe ]] || fail "nginx did not give back what was PUT"

# A short summary lists every test target, with "(cached)" before a result taken from the cache.
# The machines have no disk cache, not even the one of scripts/bazel-test.sh that .bazelrc
# imports, so that only the remote cache can serve them.
bazel_flags+=("--remote_cache=$cache" --disk_cache= --experimental_convenience_symlinks=ignore)
bazel_flags+=(--test_summary=short)

# bazel_test LOG WORKSPACE OUTPUT_USER_ROOT: `bazel test //...` as one machine; its output also
# in LOG. Gives Bazel's exit status.
bazel_test() {
    bazel_test_logged "$1" "$2" "$3" //...
}

echo "== machine A: bazel test //... against the cache, $seeded entries from the disk cache"
start=$SECONDS
bazel_test "$tmp/a.log" "$root_dir" "$tmp/machine_a" ||
    fail "machine A: bazel test //... did not pass: $(failures_in "$tmp/a.log")"
time_a=$((SECONDS - start))
bazel_in "$root_dir" "$tmp/machine_a" shutdown

echo "== machine B: the same, with a fresh output root"
start=$SECONDS
bazel_test "$tmp/b.log" "$root_dir" "$tmp/machine_b" ||
    fail "machine B: bazel test //... did not pass: $(failures_in "$tmp/b.log")"
time_b=$((SECONDS - start))
expect_all_cached "$tmp/b.log" "machine B"
bazel_in "$root_dir" "$tmp/machine_b" shutdown

# A third checkout: the tracked files, copied. Its path differs, which Bazel's cache keys do not
# see (they hold paths relative to the execution root).
checkout="$tmp/checkout"
mkdir -p "$checkout"
git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$checkout"

echo "== a README edit: nothing runs again"
echo "A line that no action reads." >>"$checkout/README.md"
start=$SECONDS
bazel_test "$tmp/readme.log" "$checkout" "$tmp/machine_c" ||
    fail "after the README edit: bazel test //... did not pass: $(failures_in "$tmp/readme.log")"
time_readme=$((SECONDS - start))
expect_all_cached "$tmp/readme.log" "after the README edit"

echo "== tolv's version changed: the tests that run tolv run again and see it"
# VERSION is the one place of the version, which both builds read. The edited version is new at
# every run, so that no cache, the disk cache that seeded the store included, holds a result
# for it, whatever ran before.
edited="$(tolv_version "$checkout")-edited.$(date +%s).$$"
printf '%s\n' "$edited" >"$checkout/VERSION"
start=$SECONDS
bazel_test "$tmp/tolv.log" "$checkout" "$tmp/machine_c" ||
    fail "after the tolv edit: bazel test //... did not pass: $(failures_in "$tmp/tolv.log")"
time_tolv=$((SECONDS - start))
for target in //tests:auto_pick_integration //tests:unit_tests //tests:conformance_tests; do
    grep -Eq "^$target +PASSED" "$tmp/tolv.log" ||
        fail "after the tolv edit, $target did not run again: $(grep -E "^$target " "$tmp/tolv.log")"
done
grep -Eq '^Executed ([0-9]+) out of \1 tests?: \1 tests? pass\.$' "$tmp/tolv.log" ||
    fail "after the tolv edit, not every test ran again: $(tests_line "$tmp/tolv.log")"
bin=$(bazel_in "$checkout" "$tmp/machine_c" info "${bazel_flags[@]}" bazel-bin 2>/dev/null)
# The tolv in auto_pick_integration's runfiles, the one that the test ran.
expect_tolv_version "$bin/tests/auto_pick_integration.runfiles/tolv/src/tolv" "$edited"

requests=$(grep -c '"GET /' "$tmp/nginx/access.log" || true)
uploads=$(grep -c '"PUT /' "$tmp/nginx/access.log" || true)
echo "bazel-remote-cache: the store started with $seeded entries from $disk_cache"
echo "bazel-remote-cache: machine A: $(processes "$tmp/a.log"); $(executed_actions "$tmp/a.log") actions executed; $(tests_line "$tmp/a.log"); ${time_a}s"
echo "bazel-remote-cache: machine B: $(processes "$tmp/b.log"); $(executed_actions "$tmp/b.log") actions executed; $(tests_line "$tmp/b.log"); ${time_b}s"
echo "bazel-remote-cache: README edited: $(processes "$tmp/readme.log"); $(tests_line "$tmp/readme.log"); ${time_readme}s"
echo "bazel-remote-cache: tolv edited: $(processes "$tmp/tolv.log"); $(executed_actions "$tmp/tolv.log") actions executed; $(tests_line "$tmp/tolv.log"); ${time_tolv}s"
echo "bazel-remote-cache: the cache served $requests GETs and took $uploads PUTs"
echo "bazel-remote-cache: all checks passed"
