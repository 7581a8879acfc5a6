#pragma once

// One register in one call: the caller's record packed into a zeroed image
// of the register's layout, the image sent with maccess_reg, and the image
// unpacked back into the record whatever the access gave.

#include <cstdint>
#include <memory>
#include <new>

#include "tools_layouts/zqcr_error_codes.h"
#include "zqcr/zqcr.h"

namespace zqcr {

template <typename Record>
struct LayoutRegister {
    uint16_t id;
    uint32_t size; // of the image
    void (*pack)(const Record*, uint8_t*);
    void (*unpack)(Record*, const uint8_t*);
};

// Method 1 GET or 2 SET; sendSize bytes of the image travel (at most its size).
template <typename Record>
int AccessLayoutRegister(mfile* mf, int method, Record* record, const LayoutRegister<Record>& reg, uint32_t sendSize)
{
    if (method != 1 && method != 2) {
        return ME_REG_ACCESS_BAD_METHOD;
    }
    if (record == nullptr) {
        return ME_BAD_PARAMETER;
    }
    std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[reg.size]());
    if (!image) {
        return ME_MEMORY_ERROR;
    }
    reg.pack(record, image.get());
    int status = 0;
    int result = maccess_reg(mf, reg.id, method, image.get(), sendSize, sendSize, sendSize, &status);
    reg.unpack(record, image.get());
    return result;
}

template <typename Record>
int AccessLayoutRegister(mfile* mf, int method, Record* record, const LayoutRegister<Record>& reg)
{
    return AccessLayoutRegister(mf, method, record, reg, reg.size);
}

}  // namespace zqcr

// The register of a layout named <layout>, whose functions the layout's
// field list generated.
#define ZQCR_LAYOUT_REGISTER(layout, register_id)                               \
    zqcr::LayoutRegister<layout> { (register_id), layout##_size(), layout##_pack, layout##_unpack }
