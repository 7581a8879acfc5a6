/*
 * Serves the switch firmware's tunnel register. The constructor registers Carry as the handler on
 * the switch's store, and AddChip maps lanes to chip models and optional register stores. Each
 * request is decoded in place, run against its lane's chip, and answered in the same image. The
 * handler captures this, so the object must not move or die while the store can still call it.
 */
#include "tests/sim/platform/TunnelledGearbox.h"

#include <byteswap.h>

#include <algorithm>

#include <cstring>

#include "tests/sim/platform/ModelEndpoint.h"

namespace ztk_sim::platform {
namespace {

constexpr size_t kRequestSize = 268;
constexpr size_t kData = 12;
constexpr size_t kMaxData = 256;
constexpr uint8_t kRegisterKind = 0;
constexpr uint8_t kCrKind = 2;
// Statuses of the tunnel register itself.
constexpr uint8_t kBadRequest = 3;
constexpr uint8_t kNoChip = 4;

void SwapWords(uint8_t* bytes, size_t size)
{
    // Only whole 4-byte words are swapped; bytes past the last multiple of four are left alone.
    for (size_t i = 0; i + 4 <= size; i += 4) {
        uint32_t word;
        std::memcpy(&word, bytes + i, 4);
        word = bswap_32(word);
        std::memcpy(bytes + i, &word, 4);
    }
}

}  // namespace

TunnelledGearbox::TunnelledGearbox(TlvFirmware& switchRegisters)
{
    switchRegisters.SetRegisterHandler(kTunnelRegister, [this](uint8_t, uint8_t* image, size_t size) {
        return Carry(image, size);
    });
}

void TunnelledGearbox::AddChip(uint8_t lane, std::shared_ptr<DeviceModel> chip, std::shared_ptr<TlvFirmware> registers)
{
    // Adding a chip to a lane that already has one replaces it.
    chips_[lane] = {std::move(chip), std::move(registers)};
}

uint8_t TunnelledGearbox::Carry(uint8_t* request, size_t size)
{
    // A shorter image is refused before any of its bytes is read.
    if (size < kRequestSize) {
        return kBadRequest;
    }
    auto chip = chips_.find(request[0]);
    if (chip == chips_.end()) {
        return kNoChip;
    }
    // A request is counted once its lane has a chip, even if it is then refused for its sizes or
    // kind.
    ++requests_;
    // Counts are in words: byte 3 = 2 means 8 bytes. The 256-byte limit keeps the data inside the
    // request, since 12 + 256 = 268.
    const size_t written = size_t{request[3]} * 4;
    const size_t read = size_t{request[4]} * 4;
    if (written > kMaxData || read > kMaxData) {
        return kBadRequest;
    }
    // Writes go before reads at the same address, so the words read overwrite the written data
    // from byte 12; device statuses are ignored, and a refused read gives 0.
    if (request[2] == kCrKind) {
        uint32_t address;
        std::memcpy(&address, request + 8, 4);
        for (size_t i = 0; i < written; i += 4) {
            uint32_t word;
            std::memcpy(&word, request + kData + i, 4);
            chip->second.device->Write(DeviceModel::kCrSpace, address + static_cast<uint32_t>(i), word);
        }
        for (size_t i = 0; i < read; i += 4) {
            uint32_t word = 0;
            chip->second.device->Read(DeviceModel::kCrSpace, address + static_cast<uint32_t>(i), word);
            std::memcpy(request + kData + i, &word, 4);
        }
        return 0;
    }
    if (request[2] != kRegisterKind || chip->second.registers == nullptr) {
        return kBadRequest;
    }
    uint16_t id;
    std::memcpy(&id, request + 8, 2);
    // Byte 10 holds the method minus one, so a 0 there means method 1.
    const int method = request[10] + 1;
    // A register image is as long as the larger of the two counts.
    const size_t imageSize = std::max(written, read);
    // The chip's register status goes into the request; the tunnel itself succeeded.
    SwapWords(request + kData, imageSize);
    int status = AnswerRegister(*chip->second.registers, method, id, request + kData, static_cast<uint32_t>(imageSize));
    SwapWords(request + kData, imageSize);
    request[11] = static_cast<uint8_t>(status);
    return 0;
}

}  // namespace ztk_sim::platform
