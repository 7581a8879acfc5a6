/*
 * Answers register accesses against one store guarded by a single mutex, either from TLV packets
 * or from raw image slices. Answer checks the Operation TLV and walks the later TLVs up to the Reg
 * TLV. Perform then chooses between an injected status, a handler and the stored image, and Answer
 * writes the response byte and logs the access. The two Serve methods connect the store to the
 * ICMD and tools HCR engines.
 */
#include "tests/sim/firmware/TlvFirmware.h"

#include <algorithm>
#include <cstring>

#include "tests/sim/firmware/IcmdEngine.h"
#include "tests/sim/firmware/ToolsHcrEngine.h"

namespace ztk_sim {

namespace {

constexpr size_t kOperationTlvSize = 16;
constexpr uint8_t kOperationType = 1;
constexpr uint8_t kStringType = 2;
constexpr uint8_t kRegType = 3;
constexpr size_t kTextOffset = 4;
constexpr size_t kTextLength = 127;

constexpr uint8_t kStatusBadTlv = 3;
constexpr uint8_t kStatusUnknownRegister = 4;
constexpr uint8_t kStatusBadClass = 5;
constexpr uint8_t kStatusBadMethod = 6;
constexpr uint8_t kResponseBit = 0x80;

constexpr uint16_t kRegisterOpcode = 0x9001;
constexpr uint16_t kRegisterWithTextOpcode = 0x9003;
constexpr uint8_t kIcmdStatusInvalidOpcode = 1;

uint8_t TypeAt(const std::vector<uint8_t>& packet, size_t at)
{
    return packet[at] >> 3;
}

// A TLV's length in bytes, its header included.
size_t LengthAt(const std::vector<uint8_t>& packet, size_t at)
{
    // The length is the first byte's low 3 bits and the whole second byte, counted in words: bytes
    // 0x08 0x04 give type 1 and 4 words, which is 16 bytes.
    return 4 * (size_t{packet[at] & 7u} << 8 | packet[at + 1]);
}

}  // namespace

void TlvFirmware::AddRegister(uint16_t id, uint32_t size)
{
    SetRegister(id, std::vector<uint8_t>(size));
}

void TlvFirmware::SetRegister(uint16_t id, std::vector<uint8_t> image)
{
    std::lock_guard lock(mutex_);
    // A register is either a stored image or a handler, never both, so Register() of a handler
    // register returns an empty image.
    handlers_.erase(id);
    registers_[id] = std::move(image);
}

void TlvFirmware::SetRegisterHandler(uint16_t id, RegisterHandler handler)
{
    std::lock_guard lock(mutex_);
    registers_.erase(id);
    handlers_[id] = std::move(handler);
}

std::vector<uint8_t> TlvFirmware::Register(uint16_t id) const
{
    std::lock_guard lock(mutex_);
    auto found = registers_.find(id);
    return found == registers_.end() ? std::vector<uint8_t>{} : found->second;
}

void TlvFirmware::InjectStatus(uint16_t id, uint8_t status, int count)
{
    std::lock_guard lock(mutex_);
    injected_[id].insert(injected_[id].end(), static_cast<size_t>(count), status);
}

void TlvFirmware::SetStringText(std::string text)
{
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
}

std::vector<TlvFirmware::Access> TlvFirmware::Accesses() const
{
    std::lock_guard lock(mutex_);
    return accesses_;
}

void TlvFirmware::Answer(std::vector<uint8_t>& packet, uint8_t operationClass)
{
    std::lock_guard lock(mutex_);
    // A packet too short for the Operation TLV is left as it came: no response bit, no status and
    // no logged access.
    if (packet.size() < kOperationTlvSize) {
        return;
    }
    Access access{};
    access.registerId = static_cast<uint16_t>(packet[4] << 8 | packet[5]);
    access.method = packet[6] & 0x7f;
    const uint8_t opClass = packet[7];
    uint8_t status = 0;
    size_t image = 0;
    size_t text = 0;
    if (TypeAt(packet, 0) != kOperationType || LengthAt(packet, 0) != kOperationTlvSize) {
        status = kStatusBadTlv;
    }
    // String and Reg offsets are never below 16, so zero means "not found". The walk stops at the
    // first Reg TLV, and a packet that runs out without one gets status 3.
    for (size_t at = kOperationTlvSize; status == 0 && image == 0;) {
        size_t length = at + 4 <= packet.size() ? LengthAt(packet, at) : 0;
        if (length < 4 || length > packet.size() - at) {
            status = kStatusBadTlv;
        } else if (TypeAt(packet, at) == kStringType && text == 0 && length >= kTextOffset + kTextLength) {
            text = at;
            at += length;
        } else if (TypeAt(packet, at) == kRegType) {
            image = at + 4;
            access.imageBytes = static_cast<uint32_t>(length - 4);
        } else {
            status = kStatusBadTlv;
        }
    }
    access.withStringTlv = text != 0;
    if (status == 0) {
        status = Perform(access, opClass, operationClass, packet, image);
    }
    // The text goes in even when the access failed, cut to 127 bytes and with no terminator added.
    if (text != 0 && !text_.empty()) {
        std::memcpy(&packet[text + kTextOffset], text_.data(), std::min(text_.size(), kTextLength));
    }
    packet[2] = static_cast<uint8_t>(kResponseBit | (status & 0x7f));
    access.status = status;
    accesses_.push_back(access);
}

bool TlvFirmware::TakeInjected(uint16_t id, uint8_t& status)
{
    auto injected = injected_.find(id);
    if (injected == injected_.end() || injected->second.empty()) {
        return false;
    }
    status = injected->second.front();
    injected->second.erase(injected->second.begin());
    return true;
}

uint8_t TlvFirmware::AccessImage(uint16_t id, uint8_t method, size_t offset, uint8_t* bytes, size_t size)
{
    std::lock_guard lock(mutex_);
    Access access{id, method, static_cast<uint32_t>(size), false, 0};
    uint8_t status = 0;
    auto stored = registers_.find(id);
    // The injected status is checked first, then the method, then the register. Handlers are not
    // consulted, so a handler register has no stored image here and answers 4.
    if (TakeInjected(id, status)) {
    } else if (method != 1 && method != 2) {
        status = kStatusBadMethod;
    } else if (stored == registers_.end()) {
        status = kStatusUnknownRegister;
    } else {
        std::vector<uint8_t>& image = stored->second;
        for (size_t i = 0; i < size; ++i) {
            if (method == 1) {
                // The image never grows: with 16 stored bytes, a GET of 8 bytes at offset 12
                // returns 4 image bytes then 4 zeros, and a SET there keeps only the first 4.
                bytes[i] = offset + i < image.size() ? image[offset + i] : 0;
            } else if (offset + i < image.size()) {
                image[offset + i] = bytes[i];
            }
        }
    }
    access.status = status;
    accesses_.push_back(access);
    return status;
}

uint8_t TlvFirmware::Perform(const Access& access, uint8_t opClass, uint8_t acceptedClass,
                             std::vector<uint8_t>& packet, size_t image)
{
    // An injected status wins over every other check and is used up by this access; a packet
    // rejected earlier leaves it queued.
    if (uint8_t status = 0; TakeInjected(access.registerId, status)) {
        return status;
    }
    if (opClass != acceptedClass) {
        return kStatusBadClass;
    }
    if (access.method != 1 && access.method != 2) {
        return kStatusBadMethod;
    }
    if (auto handler = handlers_.find(access.registerId); handler != handlers_.end()) {
        // The handler answers on the image inside the packet while mutex_ is held, so it must not
        // call a locking member of this store.
        return handler->second(access.method, packet.data() + image, access.imageBytes);
    }
    auto stored = registers_.find(access.registerId);
    if (stored == registers_.end()) {
        return kStatusUnknownRegister;
    }
    // Only the smaller of the two sizes is copied: a 64-byte Reg TLV against a 256-byte register
    // moves 64 bytes.
    auto bytes = static_cast<ptrdiff_t>(std::min<size_t>(access.imageBytes, stored->second.size()));
    auto inPacket = packet.begin() + static_cast<ptrdiff_t>(image);
    if (access.method == 1) {
        std::copy_n(stored->second.begin(), bytes, inPacket);
    } else {
        std::copy_n(inPacket, bytes, stored->second.begin());
    }
    return 0;
}

void TlvFirmware::Serve(IcmdEngine& icmd)
{
    icmd.SetHandler([this](uint16_t opcode, std::vector<uint8_t>& image, uint32_t&) {
        // The ICMD status only says whether the opcode was taken; the register's own status
        // travels in packet byte 2.
        if (opcode != kRegisterOpcode && opcode != kRegisterWithTextOpcode) {
            return kIcmdStatusInvalidOpcode;
        }
        Answer(image);
        return uint8_t{0};
    });
}

void TlvFirmware::Serve(ToolsHcrEngine& hcr)
{
    hcr.SetRegisterAccessHandler([this](std::vector<uint8_t>& mailbox) {
        Answer(mailbox);
        return uint8_t{0};
    });
}

}  // namespace ztk_sim
