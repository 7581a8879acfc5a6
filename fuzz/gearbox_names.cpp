// Gearbox names into a handle's gearbox fields, and the name a gearbox
// behind a switch continues its open with.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zqcr/zqcr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // As the open hands it over: at most 511 characters, terminated.
    char name[ZQCR_NAME_SIZE] = {};
    std::memcpy(name, data, size < sizeof(name) - 1 ? size : sizeof(name) - 1);
    mfile mf{};
    // A tunnel plug-in already in the handle, so no library is loaded.
    static zqcr_plugin loaded{};
    mf.gbox.plugin = &loaded;
    parse_gearbox_name(name, sizeof(name), &mf);
    if (std::memchr(name, '\0', sizeof(name)) == nullptr) {
        __builtin_trap();
    }
    mdev_block_chunk_size(&mf);
    return 0;
}
