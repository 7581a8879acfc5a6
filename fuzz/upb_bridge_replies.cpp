// Whatever the USB bridge sends back: the reply reader takes the bytes in
// the pieces they may arrive in, then the error test and every decoder of a
// reply's data read the reply. The first input byte sets the largest piece
// (1 to 64 bytes), the rest is the byte stream from the bridge.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>

#include "upb/UPBCommander.h"
#include "ztk_core/device/usb_devices/upb/UPB.h"
#include "ztk_core/ztk_core_utils/ZtkGeneralException.h"

namespace {

using ztk_core::USBTransactionPacket;

// Reads the reply as the transaction does; false when it is refused or ends
// before it is complete.
bool ReadReply(const uint8_t* stream, size_t size, size_t largestPiece, USBTransactionPacket& packet)
{
    ztk_core::UPBResponseReader reader(packet.response);
    size_t at = 0;
    for (;;) {
        int32_t wanted = reader.ReadTillEmpty();
        if (wanted <= 0 || at == size) {
            return false;
        }
        size_t piece = std::min({static_cast<size_t>(wanted), largestPiece, size - at});
        if (reader.Offset() + piece > USBTransactionPacket::kResponseSize) {
            __builtin_trap(); // the reader asked past the response area
        }
        std::memcpy(packet.response + reader.Offset(), stream + at, piece);
        at += piece;
        if (reader.Accept(static_cast<int32_t>(piece))) {
            return true;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    size_t largestPiece = data[0] % 64 + 1;
    USBTransactionPacket packet;
    try {
        if (!ReadReply(data + 1, size - 1, largestPiece, packet)) {
            return 0;
        }
        ztk_core::UPB::CheckForError(packet);
    } catch (const ztk_core::ZtkGeneralException&) {
        return 0; // a refused reply is an outcome, not a finding
    }
    using Decoder = std::string (*)(const USBTransactionPacket&);
    Decoder singlePin = [](const USBTransactionPacket& reply) { return UPBCommander::SinglePinText(1, reply); };
    for (Decoder decode : {&UPBCommander::PinGroupsText, singlePin, &UPBCommander::DormelText,
                           &UPBCommander::FirmwareVersionText, &UPBCommander::UartStatusText,
                           &UPBCommander::CloseStatusText, &UPBCommander::TransmitStatusText,
                           &UPBCommander::ReceivedText}) {
        try {
            decode(packet);
        } catch (const UPBToolException&) {
        }
    }
    return 0;
}
