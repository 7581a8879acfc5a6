/*
 * Fills and reads the fixed payloads that the senders hand to the MAD library, writing multi-byte
 * fields most significant byte first regardless of host order. Copies are clamped to the payload
 * or field size, so long input is cut short. The GMP buffer holds key, chunk index and data, and
 * can snapshot and restore itself. The register buffer packs two TLV headers before the image. The
 * config-space buffer lays out records spaced by its stride.
 */
#include "ztk_core/device/ib/MadBuffer.h"

#include <byteswap.h>

#include <algorithm>
#include <cstring>

#include "tools_layouts/reg_tlv.h"

namespace ztk_core {

namespace {

uint32_t LoadBigEndian(const uint8_t* bytes)
{
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

void StoreBigEndian(uint8_t* bytes, uint32_t value)
{
    bytes[0] = static_cast<uint8_t>(value >> 24);
    bytes[1] = static_cast<uint8_t>(value >> 16);
    bytes[2] = static_cast<uint8_t>(value >> 8);
    bytes[3] = static_cast<uint8_t>(value);
}

}  // namespace

void MadBuffer::SetKey(uint64_t value)
{
    std::memcpy(GetBuffer() + kKeyPosition, &value, kKeySize);
}

bool MadBuffer::BitOf(uint32_t value, uint32_t bit)
{
    // A bit above 31 counts as set: BitOf(0x5, 2) is true, and so is BitOf(0, 40).
    return bit > 31 || ((value >> bit) & 1u) != 0;
}

bool MadBuffer::IsBitSet(size_t index, uint32_t bit)
{
    // An index past the end gives false, and a byte never has bits 8-31 set.
    return index < Size() && BitOf(GetBuffer()[index], bit);
}

void SmpMadBuffer::CopyIn(const uint8_t* source, size_t length)
{
    std::memcpy(payload_.data(), source, std::min(length, payload_.size()));
}

void SmpMadBuffer::CopyOut(uint8_t* destination, size_t length) const
{
    std::memcpy(destination, payload_.data(), std::min(length, payload_.size()));
}

void GmpMadBuffer::SetIndex(uint16_t chunk)
{
    // Chunk 0x0102 makes bytes 8-11 read 01 02 00 00, between the key (bytes 0-7) and the data
    // (from byte 12).
    payload_[8] = static_cast<uint8_t>(chunk >> 8);
    payload_[9] = static_cast<uint8_t>(chunk);
    payload_[10] = 0;
    payload_[11] = 0;
}

void GmpMadBuffer::PrepareRequest(const uint8_t* source, size_t length, std::array<uint8_t, 232>& saved)
{
    if (source != nullptr) {
        // A null source keeps the current data. The snapshot is taken after the copy, so Restore
        // returns to exactly this request.
        std::memcpy(payload_.data() + kDataOffset, source, std::min(length, kDataSize));
    }
    saved = payload_;
}

void GmpMadBuffer::CopyChunkOut(uint8_t* destination, size_t chunk, size_t length) const
{
    // Chunk n lands at n * 220 in destination, so chunk 2 starts at byte 440.
    std::memcpy(destination + chunk * kDataSize, payload_.data() + kDataOffset, std::min(length, kDataSize));
}

void GmpMadBuffer::SwapWords()
{
    // On a little-endian host each word is reversed, so a second call restores the bytes; on a
    // big-endian host nothing changes.
    for (size_t at = 0; at < payload_.size(); at += 4) {
        uint32_t word = LoadBigEndian(&payload_[at]);
        std::memcpy(&payload_[at], &word, 4);
    }
}

bool GmpMadBuffer::IsBitSet(size_t index, uint32_t bit)
{
    // Index 57 is the last whole word (bytes 228-231); index 58 and beyond give false.
    if (4 * index + 4 > payload_.size()) {
        return false;
    }
    uint32_t word;
    std::memcpy(&word, &payload_[4 * index], 4);
    return BitOf(word, bit);
}

bool AccessRegisterMadBuffer::Pack(uint16_t registerId, uint8_t method, uint8_t operationClass,
                                   const uint8_t* image, size_t size)
{
    // An oversized image leaves the payload untouched.
    if (size > kMaxImage) {
        return false;
    }
    operation_tlv operation{};
    operation.type = TLV_TYPE_OPERATION;
    operation.len = kOperationTlvSize / 4;
    operation.register_id = registerId;
    operation.method = method;
    operation.op_class = operationClass;
    operation_tlv_pack(&operation, payload_.data());
    reg_tlv_header header{};
    header.type = TLV_TYPE_REG;
    // Lengths are in 4-byte words: a 16-byte image gives (16 + 4) / 4 = 5.
    header.len = static_cast<uint32_t>((size + kRegTlvHeaderSize) / 4);
    reg_tlv_header_pack(&header, payload_.data() + kOperationTlvSize);
    if (size > 0) {
        std::memcpy(payload_.data() + kImageOffset, image, size);
    }
    return true;
}

uint8_t AccessRegisterMadBuffer::Unpack(uint8_t* image, size_t size) const
{
    operation_tlv operation{};
    operation_tlv_unpack(&operation, payload_.data());
    if (size > 0) {
        std::memcpy(image, payload_.data() + kImageOffset, std::min(size, kMaxImage));
    }
    return static_cast<uint8_t>(operation.status);
}

size_t ConfigSpaceAccessBuffer::Capacity() const
{
    // Stride 1 gives (232 - 8) / 4 = 56 records; stride 3 gives 224 / 12 = 18.
    return (payload_.size() - kRecordsOffset) / (4 * strideWords_);
}

void ConfigSpaceAccessBuffer::SetAddresses(uint32_t address, size_t count)
{
    for (size_t i = 0; i < std::min(count, Capacity()); ++i) {
        // Record i holds address + 4 * i, so base 0x1000 gives 0x1008 for record 2.
        StoreBigEndian(&payload_[RecordAt(i)], address + static_cast<uint32_t>(4 * i));
        StoreBigEndian(&payload_[RecordAt(i) + kMaskOffset], mask_);
    }
}

void ConfigSpaceAccessBuffer::SetData(const uint32_t* words, size_t count)
{
    for (size_t i = 0; i < std::min(count, Capacity()); ++i) {
        StoreBigEndian(&payload_[RecordAt(i) + dataOffset_], words[i]);
        // In mode 2 the mask is written again beside each data word.
        if (Mode2()) {
            StoreBigEndian(&payload_[RecordAt(i) + kMaskOffset], mask_);
        }
    }
}

void ConfigSpaceAccessBuffer::GetData(uint32_t* words, size_t count) const
{
    // Array entries past Capacity() are left unwritten.
    for (size_t i = 0; i < std::min(count, Capacity()); ++i) {
        words[i] = LoadBigEndian(&payload_[RecordAt(i) + dataOffset_]);
    }
}

}  // namespace ztk_core
