#!/usr/bin/env bash
# Runs the package's programs against simulated devices, inside a private
# mount namespace so that nothing on this machine is touched.
set -euo pipefail
build=${1:-build}

section() { printf '\n=== %s\n' "$1"; }

section "Core services: configuration, logging, run-time loading"
"$build/tests/ztk_foundation_demo" "$build/ztk_core/tests/libztk_stand_in_library.so"

section "Trace tool: help, then a collection mode it does not know"
"$build/tracers/krxptrace/krxptrace" -h
"$build/tracers/krxptrace/krxptrace" --mode fifo -d /dev/dvk/linqor7_pciconf0 -c trace.cfg || echo "(exit status $?)"

section "Trace tool: program the tracer of a simulated adapter and leave it running"
cfg=$(mktemp)
printf 'OP1 Linqor8\n# two cores and a block\nOP4 ITRACE0 1\nOP4 ITRACE1 1\nOP4 SXP_DOORBELL 1\n' > "$cfg"
"$build/tests/sim/ztk_sim_kernel_module" -- "$build/tracers/krxptrace/krxptrace" -C -d /dev/dvk/zq4123_pciconf0 -c "$cfg" \
    || echo "(exit status $?)"
rm -f "$cfg"

section "Device access library against the simulated kernel module"
"$build/tests/sim/ztk_sim_kernel_module" -- "$build/tests/zqcr_demo"

section "Device access library against the simulated remote device server, over TCP"
SSH_TIMEOUT=0 "$build/tests/sim/ztk_sim_remote_server" --minor 7 -- "$build/tests/zqcr_remote_demo"

section "The same over the SSH plug-in (a stand-in), to a server of version 1.3"
"$build/tests/sim/ztk_sim_remote_server" --minor 3 --ssh-stand-in "$build/tests/sim/libztk_sim_ssh_utility.so" \
    -- "$build/tests/zqcr_remote_demo"

section "Device access library from user space, without the kernel module"
"$build/tests/sim/ztk_sim_kernel_module" --user-level -- "$build/tests/zqcr_demo"

section "The USB bridge tool against the simulated bridge"
"$build/tests/sim/ztk_sim_usb_bridge" -- /bin/bash -c '
    upb() { echo "\$ upb_tool $*"; "$0" "$@"; }
    upb --device /dev/dvk/upb-0.1 --upb_fw_version
    upb --device /dev/dvk/upb-0.1 --configure 0xc0,0x80
    upb --device /dev/dvk/upb-0.1 --pin_set 2
    upb --device /dev/dvk/upb-0.1 --get_single_pin 2
    upb --device /dev/dvk/upb-0.1 --uart_open
    upb --device /dev/dvk/upb-0.1 --uart_receive 240; echo
    upb --device /dev/dvk/upb-0.1 --pin_set 9 || echo "(exit status $?)"
' "$build/upb/upb_tool"
