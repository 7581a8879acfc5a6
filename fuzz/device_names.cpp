// Device names through every reader of the table of name forms: the kind
// lookup, both opens' forms with their in-band address check, and the
// factory's class.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ztk_core/device/DeviceNames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view name(reinterpret_cast<const char*>(data), size);
    ztk_core::KindOfName(name, [] { return true; });
    ztk_core::KindOfName(name, nullptr);
    for (uint8_t reader : {ztk_core::kOpen, ztk_core::kUserLevelOpen}) {
        if (const ztk_core::NameForm* form = ztk_core::OpenFormOf(name, reader)) {
            ztk_core::AddressFollows(*form, name);
        }
    }
    ztk_core::DeviceClassOfName(name);
    return 0;
}
