/*
 * Turns a device model, and optionally its firmware's register store, into an Endpoint for the
 * platform bus. CR reads and writes go to the model's CR space, and any status other than kOk
 * becomes -1. A register access is framed as an Operation TLV followed by a Reg TLV, answered by
 * the store in the same buffer, and then unpacked.
 */
#include "tests/sim/platform/ModelEndpoint.h"

#include <cstring>
#include <vector>

namespace ztk_sim::platform {
namespace {

constexpr size_t kOperationTlvSize = 16;
constexpr size_t kRegTlvHeader = 4;

}  // namespace

int AnswerRegister(TlvFirmware& registers, int method, uint16_t registerId, uint8_t* image, uint32_t size)
{
    // The image is padded to whole words: a size of 5 gives padded 8, so the packet is 16 + 4 + 8
    // = 28 bytes.
    uint32_t padded = (size + 3) / 4 * 4;
    std::vector<uint8_t> packet(kOperationTlvSize + kRegTlvHeader + padded);
    packet[0] = 1 << 3;
    packet[1] = kOperationTlvSize / 4;
    packet[4] = static_cast<uint8_t>(registerId >> 8);
    packet[5] = static_cast<uint8_t>(registerId);
    packet[6] = static_cast<uint8_t>(method & 0x7f);
    packet[7] = 1;
    // The Reg TLV's length counts its own header, in words, and is split over its first two bytes:
    // padded 8 gives words 3.
    size_t words = (kRegTlvHeader + padded) / 4;
    packet[kOperationTlvSize] = static_cast<uint8_t>(3 << 3 | (words >> 8 & 7));
    packet[kOperationTlvSize + 1] = static_cast<uint8_t>(words);
    std::memcpy(&packet[kOperationTlvSize + kRegTlvHeader], image, size);
    registers.Answer(packet);
    // The status is the low seven bits of byte 2 as the store leaves it. Only `size` bytes are
    // copied back, so padding is dropped, and only on status 0, so a refused access leaves the
    // caller's image as it was.
    int status = packet[2] & 0x7f;
    if (status == 0) {
        std::memcpy(image, &packet[kOperationTlvSize + kRegTlvHeader], size);
    }
    return status;
}

Endpoint ModelEndpoint(std::shared_ptr<DeviceModel> device, TlvFirmware* registers)
{
    Endpoint endpoint;
    endpoint.read = [device](uint32_t address, uint32_t& value) {
        return device->Read(DeviceModel::kCrSpace, address, value) == DeviceModel::Status::kOk ? 0 : -1;
    };
    endpoint.write = [device](uint32_t address, uint32_t value) {
        return device->Write(DeviceModel::kCrSpace, address, value) == DeviceModel::Status::kOk ? 0 : -1;
    };
    // Without a store, accessRegister stays empty and ztk_sim_platform_register answers -1 for
    // this device.
    if (registers != nullptr) {
        endpoint.accessRegister = [registers](int method, uint16_t registerId, uint8_t* image, uint32_t size) {
            return AnswerRegister(*registers, method, registerId, image, size);
        };
    }
    return endpoint;
}

}  // namespace ztk_sim::platform
