/*
 * Turns the GPU driver's register controls into firmware register accesses. Control looks the
 * command up in a fixed table, checks the record size and the direction byte, and packs each
 * request field (a little-endian integer in the record) into a zeroed big-endian register image.
 * It hands that image to the card's resource-dump firmware for the MORD register, or to the card's
 * tracer for every other register. On register status 0 the image is copied back over the record's
 * answer area, and the register status is turned into a driver status. Firmware parts are made per
 * card on first use and dropped together by Reset.
 */
#include "tests/sim/gpu_driver/SimGpuFirmware.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace ztk_sim {

namespace {

constexpr uint32_t kOk = 0;
// Answered for an unknown command, a null record, a size other than the command's record size, or
// a direction byte above 1.
constexpr uint32_t kInvalidParamStruct = 0x3A;
// The image is copied back from record byte 1, just after the direction byte.
constexpr uint32_t kAnswerOffset = 1;

// The driver's statuses for the firmware's register statuses.
uint32_t DriverStatus(uint8_t registerStatus)
{
    // Any other nonzero register status becomes 0x3B.
    switch (registerStatus) {
    case 0: return kOk;
    case TracerFirmware::kStatusBusy: return 0x3;             // busy, retry
    case TracerFirmware::kStatusUnknownRegister: return 0x2A; // invalid function
    case TracerFirmware::kStatusBadMethod: return 0x30;       // invalid method
    default: return 0x3B;                                     // invalid parameter
    }
}

// A request field: its place in the record, and in the image (big-endian
// words, bit 0 the least significant); `count` consecutive words for arrays.
struct Field {
    uint16_t recordOffset;
    uint8_t recordBytes;
    uint16_t word;
    uint8_t lowBit;
    uint8_t width;
    uint8_t count;
};

struct RegisterControl {
    uint32_t command;
    uint16_t registerId;
    uint32_t recordBytes;
    uint32_t imageBytes;
    std::vector<Field> fields;
};

// The bytes of the MORD image its answer area carries.
constexpr size_t kDumpAnswerBytes = 200;
// The reply the dump firmware is told to give: the 200 answered bytes less 48, that is 152 bytes
// or 38 four-byte words.
constexpr size_t kDumpReplyBytes = kDumpAnswerBytes - 48;

const std::vector<RegisterControl>& Controls()
{
    // Each entry is the command, the register id, the exact record size, the image size and then
    // the fields. For example MTIE's last field, {500, 4, 4, 0, 32, 8}, reads eight 4-byte
    // integers at record bytes 500..531 into image words 4..11, so its record is 532 bytes.
    static const std::vector<RegisterControl> controls = {
        {0x20803056, TracerFirmware::kMcam, 499, 72, {{497, 1, 0, 0, 8, 1}, {498, 1, 0, 16, 8, 1}}},
        {0x20803076, TracerFirmware::kMtrcCap, 498, 132, {{497, 1, 0, 31, 1, 1}}},
        {0x20803077, TracerFirmware::kMtrcConf, 500, 128,
         {{497, 1, 0, 0, 4, 1}, {498, 1, 1, 0, 8, 1}, {499, 1, 2, 0, 8, 1}}},
        {0x20803078, TracerFirmware::kMtrcCtrl, 502, 64,
         {{498, 2, 0, 0, 16, 1}, {500, 1, 0, 27, 1, 1}, {501, 1, 0, 30, 2, 1}}},
        {0x20803079, TracerFirmware::kMteim, 497, 48, {}},
        {0x2080307a, TracerFirmware::kMtie, 532, 48,
         {{497, 1, 0, 0, 2, 1}, {498, 1, 1, 0, 8, 1}, {500, 4, 4, 0, 32, 8}}},
        {0x20803075, ResourceDumpFirmware::kMordRegister, 544, ResourceDumpFirmware::kImageSize,
         {{498, 2, 0, 0, 16, 1},
          {500, 1, 0, 16, 4, 1},
          {501, 1, 0, 29, 1, 1},
          {502, 1, 0, 30, 1, 1},
          {504, 2, 1, 0, 16, 1},
          {508, 4, 2, 0, 32, 1},
          {512, 4, 3, 0, 32, 1},
          {516, 2, 4, 0, 16, 1},
          {518, 2, 4, 16, 16, 1},
          {520, 4, 7, 0, 32, 1},  // device_opaque, low word
          {524, 4, 6, 0, 32, 1},  // device_opaque, high word
          {528, 4, 8, 0, 32, 1}}},
    };
    return controls;
}

// A linear search; the table is file-local and small.
const RegisterControl* Find(uint32_t command)
{
    for (const RegisterControl& control : Controls()) {
        if (control.command == command) {
            return &control;
        }
    }
    return nullptr;
}

// Reads `bytes` bytes (one to eight) as a little-endian integer.
uint64_t Load(const uint8_t* at, uint8_t bytes)
{
    uint64_t value = 0;
    for (uint8_t i = 0; i < bytes; ++i) {
        value |= uint64_t{at[i]} << (8 * i);
    }
    return value;
}

// A read-modify-write of one big-endian image word. For {497, 1, 0, 16, 8, 1} the mask is
// 0x00ff0000, so the record byte lands in image byte 1. Widths of 32 or more replace the whole
// word and ignore lowBit.
void PutBits(uint8_t* image, uint16_t word, uint8_t lowBit, uint8_t width, uint64_t value)
{
    uint32_t current = 0;
    for (int i = 0; i < 4; ++i) {
        current = current << 8 | image[4 * word + i];
    }
    const uint32_t mask = width >= 32 ? 0xffffffffu : ((1u << width) - 1) << lowBit;
    current = (current & ~mask) | (static_cast<uint32_t>(value << lowBit) & mask);
    for (int i = 0; i < 4; ++i) {
        image[4 * word + i] = static_cast<uint8_t>(current >> (24 - 8 * i));
    }
}

}  // namespace

bool SimGpuFirmware::IsRegisterCommand(uint32_t command)
{
    return Find(command) != nullptr;
}

SimGpuFirmware::Card& SimGpuFirmware::CardAt(int card)
{
    // cards_[card] inserts a null entry for a new card, which is then filled, so a card's parts
    // live until Reset.
    std::unique_ptr<Card>& parts = cards_[card];
    if (!parts) {
        parts = std::make_unique<Card>();
        parts->dumps.SetReplyBytes(kDumpReplyBytes);
    }
    return *parts;
}

TracerFirmware& SimGpuFirmware::Tracer(int card)
{
    return CardAt(card).tracer;
}

ResourceDumpFirmware& SimGpuFirmware::Dumps(int card)
{
    return CardAt(card).dumps;
}

uint32_t SimGpuFirmware::Control(int card, uint32_t command, uint8_t* record, uint32_t size)
{
    const RegisterControl* control = Find(command);
    if (control == nullptr || record == nullptr || size != control->recordBytes || record[0] > 1) {
        return kInvalidParamStruct;
    }
    // Bits that no field sets stay 0 in the image the firmware sees.
    std::vector<uint8_t> image(control->imageBytes, 0);
    for (const Field& field : control->fields) {
        for (uint8_t i = 0; i < field.count; ++i) {
            const uint64_t value = Load(record + field.recordOffset + i * field.recordBytes, field.recordBytes);
            PutBits(image.data(), static_cast<uint16_t>(field.word + i), field.lowBit, field.width, value);
        }
    }
    // Direction byte 1 (SET) becomes firmware method 2, and 0 (GET) becomes method 1.
    const uint8_t method = record[0] == 1 ? 2 : 1;
    const bool dump = control->registerId == ResourceDumpFirmware::kMordRegister;
    const uint8_t status = dump ? Dumps(card).Answer(control->registerId, method, image.data(), image.size())
                                : Tracer(card).Access(control->registerId, method, image.data(), image.size());
    if (status == 0) {
        // The answer area is overwritten only on success. MORD copies just the first 200 bytes of
        // its image; the other registers copy their whole image.
        std::memcpy(record + kAnswerOffset, image.data(), dump ? kDumpAnswerBytes : image.size());
    }
    return DriverStatus(status);
}

}  // namespace ztk_sim
