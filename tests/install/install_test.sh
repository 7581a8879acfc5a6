#!/usr/bin/env bash
# The build installed into a private staging directory (DESTDIR) as
# `make install` installs it; there the README's link lines build the C
# example and a program using the GPU device object with pkg-config alone,
# the example runs against the simulated kernel module, the README's
# simulator lines run the built programs, and the uninstall from the install
# manifest leaves nothing behind.
#
#   install_test.sh <build dir> <source dir> <ztk_sim_kernel_module>
set -euo pipefail
build=$1 source=$2 sim=$3
here=$(cd "$(dirname "$0")" && pwd)

# In the build tree, which the simulators' sandboxes show, unlike /tmp.
stage=$(mktemp -d "$build/install-test.XXXXXX")
root=$stage/root
work=$stage/work
mkdir -p "$root" "$work"
# cmake --install writes its manifest into the build directory: the staged
# one is taken away and a real install's manifest put back.
manifest=$build/install_manifest.txt
[ -e "$manifest" ] && cp -p "$manifest" "$stage/saved_manifest"
cleanup() {
    if [ -e "$stage/saved_manifest" ]; then mv -f "$stage/saved_manifest" "$manifest"; fi
    rm -rf "$stage"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# Runs a command with the system's /usr and /etc read-only, so that an
# install or uninstall that missed DESTDIR fails instead of touching them.
guarded() {
    unshare --mount --propagation private /bin/bash -c \
        'for d in /usr /etc; do mount --bind "$d" "$d" && mount -o remount,bind,ro "$d" || exit 1; done; "$@"' guarded "$@"
}

if ! guarded env DESTDIR="$root" cmake --install "$build" > "$stage/install.log" 2>&1; then
    cat "$stage/install.log"; fail "cmake --install"
fi
mv "$manifest" "$stage/manifest"
[ -e "$stage/saved_manifest" ] && mv -f "$stage/saved_manifest" "$manifest"

# What is installed: the programs, the public libraries and what they need,
# the GPU device object, the database, the configuration, the tmpfiles.d
# entry and the plug-in directory; none of the programs' own parts.
prefix=$(sed -n 's/^prefix=//p' "$build/pkgconfig/zqcr.pc")
for program in krxptrace dvk_tool upb_tool ztk-shell gpu_discovery jtag_discovery; do
    [ -x "$root$prefix/bin/$program" ] || fail "program $program not installed"
done
for path in /etc/ztk/ztk.conf "$prefix/lib/tmpfiles.d/ztk.conf" "$prefix/ztk/zqcr_plugins"; do
    [ -e "$root$path" ] || fail "$path not installed"
done
ls "$root$prefix"/share/ztk/device_info/json/*.json > /dev/null || fail "no device database installed"
pcdir=$(dirname "$(find "$root" -name zqcr.pc)")
[ -f "$pcdir/gpu_device_object.pc" ] || fail "gpu_device_object.pc not installed"
named=$(cat "$pcdir"/*.pc | grep -o -- '-l[a-z_]*' | sed 's/^-l/lib/; s/$/.a/' | sort -u)
while read -r archive; do
    grep -qx "$(basename "$archive")" <<< "$named" || fail "$(basename "$archive") installed, but no pkg-config file links it"
done < <(find "$root" -name '*.a')
[ -f "$(dirname "$pcdir")/ztk/gpu_device_object.o" ] || fail "gpu_device_object.o not beside the libraries"

# The README's example programs, built with its lines as they are written.
export PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$pcdir PKG_CONFIG_PATH=
example=$(grep -m1 -E '^ +mfile\* mf = mdev_open' "$source/README.md") || fail "README: no C example"
cat > "$work/example.c" <<C
#include <stdint.h>
#include <stdio.h>
#include "zqcr/zqcr.h"
int main(void)
{
$example
    printf("0x%08x\n", word);
    return mf == NULL;
}
C
cp "$here/gputool.cpp" "$work/gputool.cpp"
mapfile -t lines < <(grep -E '^ +(cc|c\+\+) .*\$\(pkg-config --cflags --libs ' "$source/README.md" | sed 's/^ *//')
[ "${#lines[@]}" -eq 2 ] || fail "README: expected the two pkg-config link lines, found ${#lines[@]}"
for line in "${lines[@]}"; do
    (cd "$work" && bash -c "$line") || fail "README line failed: $line"
done
[ -x "$work/example" ] && [ -x "$work/gputool" ] || fail "README lines did not build example and gputool"
out=$("$sim" -- "$work/example") || fail "example against the simulated kernel module: $out"
[[ $out =~ ^0x[0-9a-f]{8}$ ]] || fail "example printed: $out"

# An installed program, which has no database beside it, runs in the
# simulator: its configuration leads to the build's.
printf 'OP1 Linqor8\nOP4 ITRACE1 1\n' > "$work/trace.cfg"
out=$("$sim" -- "$root$prefix/bin/krxptrace" -C -d /dev/dvk/zq4123_pciconf0 -c "$work/trace.cfg" 2>&1) \
    || fail "installed krxptrace in the simulator: $out"
grep -q "Tracer was configured successfully" <<< "$out" || fail "installed krxptrace in the simulator: $out"

# The README's simulator lines, as written, from a directory whose build/ is
# this build: the built programs run in the simulators before any install.
mkdir "$work/clone"
ln -s "$build" "$work/clone/build"
mapfile -t lines < <(grep -E '^ +(printf .*> trace\.cfg|build/tests/sim/)' "$source/README.md" | sed 's/^ *//')
[ "${#lines[@]}" -ge 2 ] || fail "README: no simulator lines"
for line in "${lines[@]}"; do
    out=$(cd "$work/clone" && bash -c "$line" 2>&1) || fail "README line failed: $line: $out"
done

# The headers installed are the ones these programs include, no more.
includes() {
    cd "$work" && "$@" -M -I"$root$prefix/include/ztk" | tr ' \\' '\n\n' | grep "^$root" | sed "s|^$root$prefix/include/ztk/||"
}
used=$( { (includes c++ -std=c++20 "$work/gputool.cpp")
          printf '#include "zqcr/zqcr.h"\n#include "zqcr/zqcr_error_string.h"\n' | (includes c++ -x c++ -); } | sort -u)
installed=$(cd "$root$prefix/include/ztk" && find . -type f | sed 's|^\./||' | sort)
[ "$used" = "$installed" ] || fail "installed headers differ from the included ones: $(diff <(echo "$used") <(echo "$installed") || true)"

# make uninstall from the manifest: no file, and no directory of the package's, is left.
guarded env DESTDIR="$root" cmake -DMANIFEST="$stage/manifest" -P "$build/Uninstall.cmake" > "$stage/uninstall.log" 2>&1 \
    || { cat "$stage/uninstall.log"; fail "uninstall"; }
left=$(find "$root" \( ! -type d -o -path "$root/*ztk*" \) -print)
[ -z "$left" ] || { cat "$stage/uninstall.log"; fail "left after uninstall: $left"; }
