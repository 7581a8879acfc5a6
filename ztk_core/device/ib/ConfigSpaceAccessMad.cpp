/*
 * Cuts a CR-space read or write into MAD-sized packets and sends each one through a subclass as a
 * GMP or an SMP of the config-space attribute. ReadWriteOperationWrapper walks the byte range,
 * takes each packet's word count from CalculateMadPacketSize and hands the packet to
 * AccessCrSpace. AccessCrSpace gets the attribute modifier from SetAttributeModifier, which
 * records the mode in mode_; it then reads that mode to decide whether the buffer needs address
 * records, so the two calls must keep this order for every packet.
 */
#include "ztk_core/device/ib/ConfigSpaceAccessMad.h"

#include <algorithm>

#include "ztk_core/device/ib/MadSenders.h"
#include "ztk_core/ztk_core_utils/Logger.h"

namespace ztk_core {

namespace {

// Read passes the Get value and Write the Set value.
constexpr int32_t kMethodGet = 1;
constexpr int32_t kMethodSet = 2;
// Record layout settings that the buffer gets only for mode 2 packets.
constexpr uint32_t kMode2Stride = 3;
constexpr uint32_t kMode2DataOffset = 4;
constexpr uint32_t kMode2Mask = 0xFFFFFFFF;

// Whether a packet of count words at address reaches past 24-bit addresses.
bool PastMode0(uint32_t address, uint32_t count)
{
    // Widened to 64 bits so a high address cannot wrap; 0xFFFFFC with 1 word ends at 0x1000000,
    // which is past 0xFFFFFF.
    return uint64_t{address} + 4ull * count > ConfigSpaceAccessMad::kMode0Limit;
}

}  // namespace

ConfigSpaceAccessMad::ConfigSpaceAccessMad(std::shared_ptr<LibIBMadWrapper> wrapper, uint32_t packetLength,
                                           uint32_t mode2Records, int32_t kind)
    : wrapper_(std::move(wrapper)), packetLength_(packetLength), mode2Records_(mode2Records), kind_(kind)
{
}

int32_t ConfigSpaceAccessMad::Read(uint32_t address, uint32_t length, uint32_t* words)
{
    return ReadWriteOperationWrapper(address, length, words, nullptr, kMethodGet);
}

int32_t ConfigSpaceAccessMad::Write(uint32_t address, uint32_t length, const uint32_t* words)
{
    return ReadWriteOperationWrapper(address, length, nullptr, words, kMethodSet);
}

uint32_t ConfigSpaceAccessMad::CalculateMadPacketSize(uint32_t address, uint32_t remaining) const
{
    // GMP with 1000 bytes left: min(224, 1000) / 4 = 56 words.
    uint32_t count = std::min(packetLength_, remaining) / 4;
    // Each packet is measured by itself: one that reaches past the limit
    // travels as records, as many as its MAD holds.
    if (PastMode0(address, count)) {
        // Example: from 0xFFFFC0, 56 words end at 0x10000A0, past the limit, so the count drops to
        // min(56, 18) = 18 for the GMP.
        count = std::min(count, mode2Records_);
    }
    ZTK_LOG_INFO("Calculate mad data packet length: Length: " + std::to_string(remaining) +
                 ", Address: " + std::to_string(address) + ", MaxPacketLength: " + std::to_string(packetLength_) +
                 ", Number of Dwords: " + std::to_string(count));
    return count;
}

int32_t ConfigSpaceAccessMad::ReadWriteOperationWrapper(uint32_t address, uint32_t length, uint32_t* readWords,
                                                        const uint32_t* writeWords, int32_t method)
{
    // Throws before any MAD is sent.
    if (length % 4 != 0) {
        ZTK_THROW("Length should be divided by 4.");
    }
    // A length of 0 sends nothing and returns 0.
    for (uint32_t offset = 0; offset < length;) {
        ZTK_LOG_DEBUG("Calculating MAD data length in dwords.");
        const uint32_t count = CalculateMadPacketSize(address + offset, length - offset);
        // offset is in bytes and the caller's arrays are in words, hence the division by 4.
        const uint32_t word = offset / 4;
        if (AccessCrSpace(readWords != nullptr ? readWords + word : nullptr,
                          writeWords != nullptr ? writeWords + word : nullptr, address + offset, method,
                          count) != 0) {
            // Packets before the failing one have already been read or written.
            return -1;
        }
        offset += 4 * count;
    }
    return static_cast<int32_t>(length);
}

int32_t ConfigSpaceAccessMad::AccessCrSpace(uint32_t* readWords, const uint32_t* writeWords, uint32_t address,
                                            int32_t method, uint32_t count)
{
    ConfigSpaceAccessBuffer buffer;
    ZTK_LOG_DEBUG("Setting ConfigSpaceAccess Attribute modifier fields");
    // Must come before the mode test below, because it sets mode_ for this packet.
    const uint32_t modifier = SetAttributeModifier(address, count);
    // Mode 2 packets get one address record per word, starting at address.
    if (mode_ == 2) {
        buffer.SetStride(kMode2Stride);
        buffer.SetDataOffset(kMode2DataOffset);
        buffer.SetMask(kMode2Mask);
        buffer.SetAddresses(address, count);
    }
    int32_t rc = 0;
    if (method == kMethodSet) {
        // Only a Set copies the caller's words into the buffer.
        buffer.SetData(writeWords, count);
        ZTK_LOG_DEBUG("Sending ConfigSpaceAccess MAD. Method: Set.");
        rc = SendSetMad(buffer, modifier);
    } else if (method == kMethodGet) {
        ZTK_LOG_DEBUG("Sending ConfigSpaceAccess MAD. Method: Get.");
        rc = SendGetMad(buffer, modifier);
        // Only an answered read has words to give; the caller's words of a
        // write are its own.
        if (rc == 0) {
            // Only a Get that succeeded copies words out; a failed Get leaves the caller's words
            // as they were.
            buffer.GetData(readWords, count);
        }
    }
    return rc;
}

uint32_t ConfigSpaceAccessMad::SetAttributeModifier(uint32_t address, uint32_t count)
{
    if (PastMode0(address, count)) {
        // Mode 2 needs no address in the modifier, since the records carry the addresses.
        mode_ = 2;
        return SetAttributeModifierMode2(count);
    }
    mode_ = 0;
    return SetAttributeModifierMode0(address, count);
}

uint32_t ConfigSpaceAccessMad::SetAttributeModifierMode0(uint32_t address, uint32_t count)
{
    // Address 0x0F0014 with 1 word: low 16 bits 0x0014, count 0x01 in bits 16-23, address bits
    // 16-23 (0x0F) in bits 24-31, giving 0x0F010014.
    uint32_t modifier = (address & 0xFFFF) | (count & 0xFF) << 16 | ((address >> 16) & 0xFF) << 24;
    ZTK_LOG_DEBUG("Attribute modifier (mode 0): address " + std::to_string(address) + ", dwords " +
                  std::to_string(count));
    return modifier;
}

uint32_t ConfigSpaceAccessMad::SetAttributeModifierMode2(uint32_t count)
{
    ZTK_LOG_DEBUG("Attribute modifier (mode 2): records " + std::to_string(count));
    // 18 records give 0x800000 | 0x120000 = 0x920000.
    return 0x800000 | (count & 0xFF) << 16;
}

int32_t ConfigSpaceAccessMadGmp::SendSetMad(ConfigSpaceAccessBuffer& buffer, uint32_t modifier)
{
    // Timeout 0 is passed, as in the other senders here.
    return GmpMad(wrapper_).Set(buffer, 0, kGmpConfigSpaceAttribute, modifier);
}

int32_t ConfigSpaceAccessMadGmp::SendGetMad(ConfigSpaceAccessBuffer& buffer, uint32_t modifier)
{
    return GmpMad(wrapper_).Get(buffer, 0, kGmpConfigSpaceAttribute, modifier);
}

int32_t ConfigSpaceAccessMadSmp::SendSetMad(ConfigSpaceAccessBuffer& buffer, uint32_t modifier)
{
    return SmpMad(wrapper_).Set(buffer, 0, kSmpConfigSpaceAttribute, modifier);
}

int32_t ConfigSpaceAccessMadSmp::SendGetMad(ConfigSpaceAccessBuffer& buffer, uint32_t modifier)
{
    return SmpMad(wrapper_).Get(buffer, 0, kSmpConfigSpaceAttribute, modifier);
}

}  // namespace ztk_core
