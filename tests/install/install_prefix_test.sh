#!/usr/bin/env bash
# make install as a person runs it: on a fresh tree without PREFIX it
# installs under /usr; with PREFIX given it reconfigures the tree and
# installs there; a later make install without PREFIX keeps the tree's
# prefix, and an installed ztk.conf is kept, saying so. Each install is
# staged (DESTDIR) and checked for where its files went and what its
# ztk.conf and pkg-config files say. The fresh tree is configured with the
# build tree's own compile settings and rebuilds nothing.
#
#   install_prefix_test.sh <build dir> <source dir>
set -euo pipefail
build=$1 source=$2
other_prefix=/opt/ztk
fail() { echo "FAIL: $*" >&2; exit 1; }

# Prints the compile and link steps of a log (the files given, else
# standard input), as make ("[  1%] ...") and ninja ("[12/340] ...") print
# them; fails when there is none. The install's log goes through this very
# scan, tried first on a line of each kind, so that a scan that no longer
# finds them cannot pass a rebuild unseen.
rebuild_steps() { grep -E '(Building|Linking) (C|CXX) ' "$@"; }
for sample in '[  1%] Building CXX object ztk_core/ztk_core_utils/CMakeFiles/ztk_os.dir/OperatingSystemAPI.cpp.o' \
              '[340/340] Linking CXX executable tracers/krxptrace/krxptrace'; do
    rebuild_steps <<< "$sample" > /dev/null || fail "the scan for compile and link steps does not find: $sample"
done

if [ "${3-}" != --inside ]; then
    # An empty directory in the build tree, not in /tmp, for the memory
    # the test's own tree is kept in; removed at the end.
    stage=$(mktemp -d "$build/install-prefix-test.XXXXXX")
    trap 'rmdir "$stage"' EXIT
    unshare --mount --propagation private /bin/bash "$0" "$build" "$source" --inside "$stage"
    exit
fi

# In a mount namespace of its own, the test's tree is this build tree
# under an overlay whose changes stay in memory, without its CMakeCache.txt:
# make install meets a fresh tree, whose objects the tests' build has
# already compiled, and this build's own tree stays as it is. /usr and /etc
# are read-only, so that an install that missed DESTDIR fails instead of
# touching them. The layers are named from inside the build tree, which
# keeps its path out of the mount options.
stage=$(basename "$4")
cd "$build"
mount -t tmpfs install-prefix-test "$stage"
mkdir "$stage/upper" "$stage/work"
mount -t overlay install-prefix-test -o "lowerdir=.,upperdir=$stage/upper,workdir=$stage/work" .
cd /
# The settings in the tree's cache that its compile and link commands come
# from (generator, build type, compilers and launchers, flags, the options
# the product's compiles read), as make's CMAKE_FLAGS: a fresh configure
# given them writes the commands the tests' build ran, whether make or a
# person configured the tree, and so finds every object current. The prefix
# and what is built stay the install's own. Quoted for the shell that runs
# the configure, each $ doubled for make; not every flags variable is used.
carried='CMAKE_GENERATOR|CMAKE_MAKE_PROGRAM|CMAKE_BUILD_TYPE|CMAKE_(C|CXX)_COMPILER(_LAUNCHER)?|ZTK_CCACHE'
carried+='|CMAKE_(C|CXX|EXE_LINKER|SHARED_LINKER|MODULE_LINKER|STATIC_LINKER)_FLAGS(_[A-Z]+)?'
carried+='|ZTK_WERROR|ZTK_GPU_(DRIVER_MAJOR|VENDOR_ID|MANAGEMENT_PROGRAM)'
settings=()
while IFS= read -r entry; do
    case $entry in
        CMAKE_GENERATOR:*) settings+=(-G "${entry#*=}") ;;
        *) settings+=("-D$entry") ;;
    esac
done < <(grep -E "^($carried):[A-Z]+=" "$build/CMakeCache.txt")
carried_flags=$(printf '%q ' --no-warn-unused-cli "${settings[@]}")
carried_flags=${carried_flags//\$/\$\$}
rm "$build/CMakeCache.txt"
for d in /usr /etc; do
    mount --bind "$d" "$d"
    mount -o remount,bind,ro "$d"
done

#   make_install <log> <make variables...>
make_install() {
    local log=$build/$1
    shift
    env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u PREFIX -u DESTDIR \
        make -C "$source" install BUILD_DIR="$build" "$@" > "$log" 2>&1 || { cat "$log"; fail "make install $*"; }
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

# A fresh tree without PREFIX: /usr. Its build compiles and links nothing.
make_install default.log DESTDIR="$build/default" CMAKE_FLAGS="$carried_flags"
check_install "$build/default" /usr
if rebuilt=$(rebuild_steps "$build/default.log"); then
    fail "make install in a fresh tree compiled or linked again:"$'\n'"$rebuilt"
fi

# PREFIX given: the tree is reconfigured for it.
make_install other.log DESTDIR="$build/other" PREFIX="$other_prefix"
check_install "$build/other" "$other_prefix"

# Again without PREFIX, over the first install: the tree keeps its prefix,
# and the configuration installed for /usr is kept, saying so.
make_install again.log DESTDIR="$build/default"
[ -x "$build/default$other_prefix/bin/krxptrace" ] || fail "make install without PREFIX left the tree's prefix"
grep -qx "ztk_prefix_location=/usr" "$build/default/etc/ztk/ztk.conf" || fail "the installed ztk.conf was replaced"
grep -q "Keeping: $build/default/etc/ztk/ztk.conf (it differs from .*, written for the prefix $other_prefix)" \
    "$build/again.log" || { cat "$build/again.log"; fail "make install did not say it kept ztk.conf"; }
