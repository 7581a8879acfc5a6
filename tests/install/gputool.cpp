// A program built outside the tree against the installed GPU device object:
// opens the GPU named on the command line through the GPU driver and reads
// the first word of its CR space.

#include <cstdint>
#include <cstdio>
#include <exception>

#include "ztk_core/device/rm_driver/RmDriverDevice.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <GPU device file, e.g. /dev/dvk/varel2901_1b.0.00_gpu0>\n", argv[0]);
        return 2;
    }
    try {
        ztk_core::RmDriverDevice gpu(argv[1]);
        uint32_t word = 0;
        if (gpu.Read(0, sizeof(word), &word) != sizeof(word)) {
            return 1;
        }
        std::printf("GPU %u (%s): CR word 0x0 = 0x%08x\n", gpu.GetGpuIndex(), argv[1], word);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.what());
        return 1;
    }
}
