#!/usr/bin/env bash
# Runs a command (a step of make test) in a mount namespace of its own whose
# /tmp, /dev/shm and /var/log are fresh and empty, and fails, naming each
# path, when the command left anything there. The host's own /tmp, /dev/shm
# and /var/log are never read. A tree named before "--" (source or build)
# that lives under /tmp is bound back into the fresh /tmp, where the
# command finds it, and is left out of the check. Ends with the command's
# exit status, or 1 when it passed but left something.
#
#   run-isolated.sh [TREE...] -- COMMAND [ARGUMENTS...]
set -euo pipefail
if [ "${1:-}" != --inside ]; then
    exec unshare --mount --propagation private "$0" --inside "$@"
fi
shift

# The top entries of /tmp that hold the trees.
tops=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    if [ -e "$1" ]; then
        tree=$(realpath "$1")
        if [[ $tree == /tmp/?* ]]; then
            top=${tree#/tmp/}
            tops+=("${top%%/*}")
        fi
    fi
    shift
done
[ "${1:-}" = -- ] && [ $# -gt 1 ] || { echo "usage: $0 [TREE...] -- COMMAND [ARGUMENTS...]" >&2; exit 2; }
shift

# The host's /tmp stays reachable through a descriptor while the trees are
# bound back from it.
exec {host_tmp}</tmp
mount -t tmpfs -o mode=1777 ztk-test-tmp /tmp
for top in "${tops[@]}"; do
    if [ ! -e "/tmp/$top" ]; then
        mkdir "/tmp/$top"
        mount --no-canonicalize --rbind "/proc/self/fd/$host_tmp/$top" "/tmp/$top"
    fi
done
exec {host_tmp}<&-
mount -t tmpfs -o mode=1777 ztk-test-shm /dev/shm
mount -t tmpfs -o mode=0755 ztk-test-log /var/log
# The working directory again, as the namespace now shows it.
cd "$PWD"

status=0
"$@" || status=$?

prune=()
for top in "${tops[@]}"; do
    prune+=(-path "/tmp/$top" -prune -o)
done
left=$(find /tmp /dev/shm /var/log -mindepth 1 "${prune[@]}" -print | sort)
if [ -n "$left" ]; then
    echo "left behind by: $*" >&2
    head -n 50 <<< "$left" | sed 's/^/  /' >&2
    count=$(wc -l <<< "$left")
    [ "$count" -le 50 ] || echo "  ... and $((count - 50)) more" >&2
    [ "$status" -ne 0 ] || status=1
fi
exit "$status"
