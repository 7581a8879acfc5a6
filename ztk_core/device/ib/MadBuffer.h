#pragma once

// Payload buffers: the data part of one MAD with the fields the vendor's
// attributes need. Every payload is zero when the buffer is made.

#include <array>
#include <cstddef>
#include <cstdint>

namespace ztk_core {

class MadBuffer {
public:
    virtual ~MadBuffer() = default;
    // The payload: what the MAD library sends as the MAD's data part and
    // where it writes the answer.
    virtual uint8_t* GetBuffer() = 0;
    virtual size_t Size() const = 0;
    // The 8 bytes of value, in host order, at the key position (callers pass
    // the key already byte-swapped).
    virtual void SetKey(uint64_t value);
    // Bit (0 = least significant, above 31 counts as set) of the payload's
    // element at index: a byte, or a host-order word where the subclass says.
    virtual bool IsBitSet(size_t index, uint32_t bit);

protected:
    static constexpr size_t kKeyPosition = 0;
    static constexpr size_t kKeySize = 8;
    static bool BitOf(uint32_t value, uint32_t bit);
};

template <size_t kSize>
class FixedMadBuffer : public MadBuffer {
public:
    uint8_t* GetBuffer() override { return payload_.data(); }
    size_t Size() const override { return kSize; }

protected:
    std::array<uint8_t, kSize> payload_{};
};

// The 64-byte data part of an SMP.
class SmpMadBuffer : public FixedMadBuffer<64> {
public:
    void CopyIn(const uint8_t* source, size_t length);
    void CopyOut(uint8_t* destination, size_t length) const;
};

// Vendor class 0x0A payload (MAD bytes 24-255): VS key, a 16-bit chunk index
// and 220 data bytes.
class GmpMadBuffer : public FixedMadBuffer<232> {
public:
    static constexpr size_t kDataOffset = 12;
    static constexpr size_t kDataSize = 220;

    void SetIndex(uint16_t chunk);
    // The first 220 bytes of source into the data field (the rest stays
    // zero), then the whole payload into saved.
    void PrepareRequest(const uint8_t* source, size_t length, std::array<uint8_t, 232>& saved);
    void Restore(const std::array<uint8_t, 232>& saved) { payload_ = saved; }
    void CopyChunkOut(uint8_t* destination, size_t chunk, size_t length) const;
    // Each of the 58 words from big-endian to host order.
    void SwapWords();
    // The element is a host-order word here.
    bool IsBitSet(size_t index, uint32_t bit) override;
};

// Operation TLV, Reg TLV header and the register image, as a mailbox request.
class AccessRegisterMadBuffer : public FixedMadBuffer<1024> {
public:
    static constexpr size_t kOperationTlvSize = 16;
    static constexpr size_t kRegTlvHeaderSize = 4;
    static constexpr size_t kImageOffset = kOperationTlvSize + kRegTlvHeaderSize;
    static constexpr size_t kMaxImage = 1024 - kImageOffset;

    // Operation TLV (type 1, len 4) and Reg TLV header (type 3) in front of
    // the image. False when the image does not fit.
    bool Pack(uint16_t registerId, uint8_t method, uint8_t operationClass, const uint8_t* image, size_t size);
    // The Operation TLV's status and size bytes of image back.
    uint8_t Unpack(uint8_t* image, size_t size) const;
};

// Address/data records of CR-space MADs behind the key.
class ConfigSpaceAccessBuffer : public FixedMadBuffer<232> {
public:
    static constexpr size_t kRecordsOffset = 8;

    void SetStride(uint32_t words) { strideWords_ = words; }
    void SetDataOffset(uint32_t bytes) { dataOffset_ = bytes; }
    void SetMask(uint32_t mask) { mask_ = mask; }
    // How many records of the current shape fit.
    size_t Capacity() const;
    // Mode 2: each record's address (and its mask).
    void SetAddresses(uint32_t address, size_t count);
    void SetData(const uint32_t* words, size_t count);
    void GetData(uint32_t* words, size_t count) const;

private:
    size_t RecordAt(size_t index) const { return kRecordsOffset + 4 * strideWords_ * index; }
    bool Mode2() const { return strideWords_ > 1; }

    uint32_t strideWords_ = 1;
    uint32_t dataOffset_ = 0;
    uint32_t mask_ = 0;
    static constexpr uint32_t kMaskOffset = 8;
};

}  // namespace ztk_core
