#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ztk_core {

// One request to the USB bridge and its reply; the caller owns it.
struct USBTransactionPacket {
    // A reply is at most 255 bytes; the area is read from index 0.
    static constexpr size_t kResponseSize = 512;

    // The whole request, header included, sent exactly as it stands.
    std::vector<uint8_t> request;
    // The reply: byte 0 the marker, byte 1 its whole length.
    uint8_t response[kResponseSize] = {};
    uint32_t receivedLength = 0;
    // The reply length the command expects; the bridge's own length byte rules.
    uint8_t expectedLength = 0;

    // The length of the reply read into the area.
    uint32_t ResponseLength() const { return response[1]; }
};

}  // namespace ztk_core
