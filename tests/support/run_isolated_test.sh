#!/usr/bin/env bash
# The check make test runs its steps under: each command runs with a fresh
# /tmp, /dev/shm and /var/log, and what it leaves there fails the run and is
# named, while a command that cleans up passes with its own status. Runs in
# a scratch namespace whose /tmp stands for the host's, holding a tree.
#
#   run_isolated_test.sh <run-isolated.sh>
set -euo pipefail
if [ "${2:-}" != --scratch ]; then
    exec unshare --mount --propagation private bash "$0" "$1" --scratch
fi
# A copy of the script in the tree, as the scratch /tmp may hide the source.
script=$(cat "$1")
mount -t tmpfs -o mode=1777 ztk-scratch /tmp
mkdir -p /tmp/tree/build
isolated=/tmp/tree/run-isolated.sh
printf '%s\n' "$script" > "$isolated"
chmod 755 "$isolated"
cd /tmp/tree/build
echo host > /tmp/host_marker
failures=0

# expect <name> <status> <what stderr names, "" for nothing> -- <command...>
expect() {
    local name=$1 want=$2 named=$3
    shift 4
    local status=0 err
    err=$("$isolated" /tmp/tree/build -- "$@" 2>&1 >/dev/null) || status=$?
    if [ "$status" -ne "$want" ]; then
        echo "FAIL $name: status $status, not $want: $err"; failures=$((failures + 1))
    elif [ -z "$named" ] && [ -n "$err" ]; then
        echo "FAIL $name: says $err"; failures=$((failures + 1))
    elif [ -n "$named" ] && ! grep -qxF "  $named" <<< "$err"; then
        echo "FAIL $name: does not name $named: $err"; failures=$((failures + 1))
    fi
}

expect "cleans up" 0 "" -- sh -c 'touch /tmp/a /dev/shm/sem.b && mkdir /var/log/ztk && rm -r /tmp/a /dev/shm/sem.b /var/log/ztk'
expect "fails, leaving nothing" 3 "" -- sh -c 'exit 3'
expect "sees a fresh /tmp beside the tree" 0 "" -- sh -c '[ "$(ls -A /tmp)" = tree ] && [ -d /tmp/tree/build ]'
expect "sees empty /dev/shm and /var/log" 0 "" -- sh -c '[ -z "$(find /dev/shm /var/log -mindepth 1)" ]'
expect "writes into the tree" 0 "" -- sh -c 'echo made > /tmp/tree/build/made'
expect "leaves a file in /tmp" 1 /tmp/left_behind -- touch /tmp/left_behind
expect "leaves a log" 1 /var/log/ztk/ztk.log -- sh -c 'mkdir /var/log/ztk && touch /var/log/ztk/ztk.log'
expect "leaves a semaphore" 1 /dev/shm/sem.upb_semaphore -- touch /dev/shm/sem.upb_semaphore
expect "fails and leaves a file" 4 /tmp/left_behind -- sh -c 'touch /tmp/left_behind; exit 4'

# The tree is the one bound in, not a copy; nothing else reached the scratch /tmp.
[ "$(cat /tmp/tree/build/made 2>&1)" = made ] || { echo "FAIL: the tree's file is not in the tree"; failures=$((failures + 1)); }
left=$(cd /tmp && ls -A | tr '\n' ' ')
[ "$left" = "host_marker tree " ] || { echo "FAIL: the scratch /tmp holds $left"; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] && echo "all passed"
exit $((failures > 0))
