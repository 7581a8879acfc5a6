#!/usr/bin/env bash
# make install as a person runs it, in a build tree of its own: on a fresh
# tree without PREFIX it installs under /usr; with PREFIX given it
# reconfigures the tree and installs there; a later make install without
# PREFIX keeps the tree's prefix, and an installed ztk.conf is kept, saying
# so. Each install is staged (DESTDIR) and checked for where its files went
# and what its ztk.conf and pkg-config files say.
#
#   install_prefix_test.sh <build dir> <source dir>
set -euo pipefail
build=$1 source=$2
other_prefix=/opt/ztk

# In the build tree, not in /tmp; removed at the end.
stage=$(mktemp -d "$build/install-prefix-test.XXXXXX")
trap 'rm -rf "$stage"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
mkdir "$stage/tree"

# Runs make install on the test's own tree, with the staging directories in
# it. In a mount namespace of its own the tree is shown at this build tree's
# path, so that the compiler cache has every compile this build made; this
# build's own tree stays as it is. /usr and /etc are read-only there, so
# that an install that missed DESTDIR fails instead of touching them.
#   make_install <log> <make variables...>
make_install() {
    local log=$stage/$1
    shift
    if ! env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u PREFIX -u DESTDIR \
        unshare --mount --propagation private /bin/bash -c '
            tree=$1 build=$2
            shift 2
            for d in /usr /etc; do mount --bind "$d" "$d" && mount -o remount,bind,ro "$d" || exit 1; done
            mount --bind "$tree" "$build" && "$@"' \
            make-install "$stage/tree" "$build" make -C "$source" install BUILD_DIR="$build" "$@" > "$log" 2>&1; then
        cat "$log"
        fail "make install $*"
    fi
}

# What an install staged in <root> holds for <prefix>: the programs, the
# libraries its pkg-config files link, the database its configuration leads
# to, and nothing outside the prefix but the configuration.
#   check_install <root> <prefix>
check_install() {
    local root=$1 prefix=$2 program name pc
    for program in krxptrace dvk_tool upb_tool ztk-shell gpu_discovery jtag_discovery; do
        [ -x "$root$prefix/bin/$program" ] || fail "$program not installed under $prefix"
    done
    local outside
    outside=$(find "$root" ! -type d ! -path "$root$prefix/*" ! -path "$root/etc/ztk/ztk.conf")
    [ -z "$outside" ] || fail "installed outside $prefix: $outside"

    local conf=$root/etc/ztk/ztk.conf
    grep -qx "ztk_prefix_location=$prefix" "$conf" || fail "$conf: $(cat "$conf")"
    grep -qx "ztk_lib_location=$prefix" "$conf" || fail "$conf: $(cat "$conf")"
    ls "$root$prefix$(sed -n 's/^device_info=//p' "$conf")"/json/*.json > /dev/null \
        || fail "$conf does not lead to the installed database"

    for name in zqcr gpu_device_object; do
        pc=$(find "$root" -name "$name.pc")
        [ -n "$pc" ] && [[ $pc == "$root$prefix/"* ]] || fail "$name.pc not installed under $prefix: $pc"
        grep -qx "prefix=$prefix" "$pc" || fail "$pc: $(head -n 3 "$pc")"
    done
    local libdir
    libdir=$(PKG_CONFIG_LIBDIR=$(dirname "$pc") PKG_CONFIG_PATH= pkg-config --variable=libdir zqcr)
    [ -f "$root$libdir/ztk/libzqcr.a" ] || fail "zqcr.pc's libdir $libdir holds no libzqcr.a"
}

# A fresh tree without PREFIX: /usr.
make_install default.log DESTDIR="$build/default"
check_install "$stage/tree/default" /usr

# PREFIX given: the tree is reconfigured for it.
make_install other.log DESTDIR="$build/other" PREFIX="$other_prefix"
check_install "$stage/tree/other" "$other_prefix"

# Again without PREFIX, over the first install: the tree keeps its prefix,
# and the configuration installed for /usr is kept, saying so.
make_install again.log DESTDIR="$build/default"
[ -x "$stage/tree/default$other_prefix/bin/krxptrace" ] || fail "make install without PREFIX left the tree's prefix"
grep -qx "ztk_prefix_location=/usr" "$stage/tree/default/etc/ztk/ztk.conf" || fail "the installed ztk.conf was replaced"
grep -q "Keeping: $build/default/etc/ztk/ztk.conf (it differs from .*, written for the prefix $other_prefix)" \
    "$stage/again.log" || { cat "$stage/again.log"; fail "make install did not say it kept ztk.conf"; }
