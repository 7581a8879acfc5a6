#!/usr/bin/env bash
# Runs each of the package's programs against simulated devices, inside
# private mount namespaces, so that nothing on this machine is touched.
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
# In the build tree: the simulators give their commands a /tmp of their own.
scratch=$(mktemp -d "$build/demo.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

krxptrace=$build/tracers/krxptrace/krxptrace
dvk_tool=$build/dvk_tool/dvk_tool
kernel_module=$build/tests/sim/ztk_sim_kernel_module

section() { printf '\n=== %s\n' "$1"; }
# Shows a command line as typed, then runs it.
run() { echo "\$ ${*##*/}"; "$@"; }

section "Core services: configuration, logging, run-time loading"
"$build/tests/ztk_foundation_demo" "$build/ztk_core/tests/libztk_stand_in_library.so"

section "krxptrace: its options, then a collection mode it does not know (refused, exit status 1)"
"$krxptrace" -h | head -n 12
echo "..."
"$krxptrace" --mode fifo -d /dev/dvk/linqor7_pciconf0 -c trace.cfg || echo "(exit status $?)"

cfg=$scratch/trace.cfg
printf 'OP1 Linqor8\nOP4 CQ_OVERRUN 1\nOP4 ITRACE1 1\nOP4 SXP_DOORBELL 1\n' > "$cfg"
section "krxptrace: program the tracer of a simulated adapter and leave it running"
echo "(The simulated firmware does not number its trace units, so the tool says that MTEIM is"
echo " not supported and takes the event ids from its database.)"
"$kernel_module" -- "$krxptrace" -C -d /dev/dvk/zq4123_pciconf0 -c "$cfg" || echo "(exit status $?)"

section "krxptrace: collect the adapter's events into a trace file until its ring is full, then decode it"
"$kernel_module" -- "$krxptrace" -d /dev/dvk/zq4123_pciconf0 -c "$cfg" -o "$scratch/demo.trc" \
    | tr '\r' '\n' | grep -v '^\[' | tail -n 3
"$krxptrace" -p -i "$scratch/demo.trc" | sed 's/^ *//' > "$scratch/decoded.txt"
head -n 4 "$scratch/decoded.txt"
echo "... $(wc -l < "$scratch/decoded.txt") lines"

section "krxptrace: print the events decoded as they come, until ^C"
"$kernel_module" -- /bin/bash -c '
    "$0" -S -d /dev/dvk/zq4123_pciconf0 -c "$1" > "$2" 2>&1 &
    # ^C once the first events are decoded.
    for i in $(seq 600); do [ "$(grep -c SXP_DOORBELL "$2")" -ge 2 ] && break; sleep 0.05; done
    kill -INT $!; wait $! || true
' "$krxptrace" "$cfg" "$scratch/stream.txt"
grep -m 4 -E 'SXP_DOORBELL|CQ_OVERRUN|ITRACE1' "$scratch/stream.txt"
echo "..."
tail -n 2 "$scratch/stream.txt"

section "The device access library against the simulated kernel module"
"$kernel_module" -- "$build/tests/zqcr_demo"

section "The same over the simulated remote device server, over TCP"
echo "(The last two opens are refused on purpose: a device the server does not have, and a"
echo " port that is no number.)"
SSH_TIMEOUT=0 "$build/tests/sim/ztk_sim_remote_server" --minor 7 -- "$build/tests/zqcr_remote_demo"

section "The same over the SSH plug-in (a stand-in), to a server of version 1.3"
"$build/tests/sim/ztk_sim_remote_server" --minor 3 --ssh-stand-in "$build/tests/sim/libztk_sim_ssh_utility.so" \
    -- "$build/tests/zqcr_remote_demo"

section "The device access library from user space, without the kernel module"
echo "(Without the kernel module there are no /dev/dvk nodes: the node's name, and rdma-krx5_0,"
echo " which names the node of an InfiniBand device, are refused; the PCI names and krx5_0 work.)"
"$kernel_module" --user-level -- "$build/tests/zqcr_demo"

section "upb_tool: the USB bridge's pins, UART and firmware (the last command names a pin it does not have)"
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

section "dvk_tool -g: is a PCI device id one of a supported GPU (1) or not (0)"
run "$dvk_tool" -g 0x2901
run "$dvk_tool" -g 0x1021

section "dvk_tool --i2c_add: a device file per device found behind the simulated I2C masters"
"$build/tests/dvk_tool_i2c_demo" --i2c_add --with_chipset

section "dvk_tool -r, --display_redfish_devices: the switches of a BMC (the tests' HTTPS service)"
"$build/tests/sim/ztk_sim_redfish_bmc" -- /bin/bash -c '
    echo "\$ dvk_tool -r $ZTK_SIM_BMC <token>"; "$0" -r "$ZTK_SIM_BMC" c2VjcmV0LXRva2Vu
    ls -l /dev/dvk | tail -n +2
    echo "\$ dvk_tool --display_redfish_devices"; "$0" --display_redfish_devices
' "$dvk_tool"

section "ztk-shell: one command line, run through sudo (stubs of sudo and krxlink print what they run)"
mkdir -p "$scratch/bin"
printf '#!/bin/sh\necho "(sudo) $*"\nexec "$@"\n' > "$scratch/bin/sudo"
printf '#!/bin/sh\necho "(krxlink) $*: port 1 up, 100G"\n' > "$scratch/bin/krxlink"
chmod 755 "$scratch/bin/sudo" "$scratch/bin/krxlink"
"$kernel_module" -- /usr/bin/env PATH="$scratch/bin:$PATH" /bin/bash -c \
    'cd "$1" && printf "port info\n" | "$0" 03:00.0' "$build/shell/ztk-shell" "$scratch" \
    | sed 's/\x1b\[[0-9;]*m//g' | grep -v '^$'

section "gpu_discovery under the simulated GPU driver, then a program using gpu_device_object.o on its node, and krxptrace programming that GPU's tracer"
"$build/tests/sim/ztk_sim_gpu_machine" -- /bin/bash -c '
    "$0" > "$3/discovery.txt" 2>&1 &
    for i in $(seq 600); do [ -e /dev/dvk/rm_driver_discovery_done ] && break; sleep 0.05; done
    # (The stand-in management program says "stub error output"; not shown.)
    grep -v "^stub " "$3/discovery.txt"; ls /dev/dvk
    echo "\$ gputool /dev/dvk/varel10497_00.1b.00_gpu0"; "$1" /dev/dvk/varel10497_00.1b.00_gpu0
    echo "\$ krxptrace -C -d /dev/dvk/varel10497_00.1b.00_gpu0 -c gpu.cfg"
    printf "OP1 SELVAR\nOP4 ITRACE0 1\nOP4 GPC_EXCEPTION 1\n" > "$3/gpu.cfg"
    "$2" -C -d /dev/dvk/varel10497_00.1b.00_gpu0 -c "$3/gpu.cfg" | tail -n 3
    kill -INT $!; wait $! || true
' "$build/ztk_core/device/rm_driver/gpu_discovery" "$build/tests/install/gputool" "$krxptrace" "$scratch"

section "jtag_discovery: the number of JTAG adapters (FTDI's library a stand-in listing three, two sharing a serial)"
printf 'adapter\t8\t0x6010\t0x11\tA1\tJTAG A\nadapter\t8\t0x6010\t0x12\tA1\tJTAG A (second port)\nadapter\t8\t0x6014\t0x21\tB7\tJTAG B\n' \
    > "$scratch/adapters"
"$kernel_module" -- /usr/bin/env ZTK_SIM_FTD2XX_SCRIPT="$scratch/adapters" "$build/dvk_utils/jtag_discovery"
echo
