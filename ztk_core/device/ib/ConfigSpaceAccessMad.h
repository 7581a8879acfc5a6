#pragma once

// CR-space access over MADs: vendor class 0x0A MADs of the config-space
// attribute (224 bytes a MAD) or SMPs of the vendor's config-space attribute
// (56 bytes a MAD). A request is cut into packets; a packet below 24-bit
// addresses carries its start and word count in the attribute modifier
// (mode 0), one that reaches past them carries address/data/mask records
// (mode 2), and is cut to the records its MAD holds.

#include <cstdint>
#include <memory>

#include "ztk_core/device/ib/LibIBMadWrapper.h"
#include "ztk_core/device/ib/MadBuffer.h"

namespace ztk_core {

constexpr uint32_t kGmpConfigSpaceAttribute = 0x50;
constexpr uint32_t kSmpConfigSpaceAttribute = 0xFF50;

class ConfigSpaceAccessMad {
public:
    static constexpr uint32_t kMode0Limit = 0xFFFFFF;

    virtual ~ConfigSpaceAccessMad() = default;

    // Bytes moved (the length), or -1 when a MAD failed. A length that is
    // not a multiple of 4 throws ZtkGeneralException before anything is sent.
    int32_t Read(uint32_t address, uint32_t length, uint32_t* words);
    int32_t Write(uint32_t address, uint32_t length, const uint32_t* words);
    void SetKind(int32_t kind) { kind_ = kind; }

    // The word count of the packet at address with remaining bytes left.
    uint32_t CalculateMadPacketSize(uint32_t address, uint32_t remaining) const;
    // The modifier of a packet; sets the mode.
    uint32_t SetAttributeModifier(uint32_t address, uint32_t count);
    static uint32_t SetAttributeModifierMode0(uint32_t address, uint32_t count);
    static uint32_t SetAttributeModifierMode2(uint32_t count);
    int32_t Mode() const { return mode_; }

protected:
    ConfigSpaceAccessMad(std::shared_ptr<LibIBMadWrapper> wrapper, uint32_t packetLength, uint32_t mode2Records,
                         int32_t kind);
    virtual int32_t SendSetMad(ConfigSpaceAccessBuffer& buffer, uint32_t modifier) = 0;
    virtual int32_t SendGetMad(ConfigSpaceAccessBuffer& buffer, uint32_t modifier) = 0;

    std::shared_ptr<LibIBMadWrapper> wrapper_;

private:
    int32_t ReadWriteOperationWrapper(uint32_t address, uint32_t length, uint32_t* readWords,
                                      const uint32_t* writeWords, int32_t method);
    int32_t AccessCrSpace(uint32_t* readWords, const uint32_t* writeWords, uint32_t address, int32_t method,
                          uint32_t count);

    uint32_t packetLength_;
    uint32_t mode2Records_;
    int32_t kind_;
    int32_t mode_ = 0;
};

class ConfigSpaceAccessMadGmp : public ConfigSpaceAccessMad {
public:
    // 56 words in mode 0, 18 records in mode 2.
    explicit ConfigSpaceAccessMadGmp(std::shared_ptr<LibIBMadWrapper> wrapper)
        : ConfigSpaceAccessMad(std::move(wrapper), 224, 18, 1)
    {
    }

protected:
    int32_t SendSetMad(ConfigSpaceAccessBuffer& buffer, uint32_t modifier) override;
    int32_t SendGetMad(ConfigSpaceAccessBuffer& buffer, uint32_t modifier) override;
};

class ConfigSpaceAccessMadSmp : public ConfigSpaceAccessMad {
public:
    // 14 words in mode 0; the 56 bytes behind the key hold 4 records in mode 2.
    explicit ConfigSpaceAccessMadSmp(std::shared_ptr<LibIBMadWrapper> wrapper)
        : ConfigSpaceAccessMad(std::move(wrapper), 56, 4, 0)
    {
    }

protected:
    int32_t SendSetMad(ConfigSpaceAccessBuffer& buffer, uint32_t modifier) override;
    int32_t SendGetMad(ConfigSpaceAccessBuffer& buffer, uint32_t modifier) override;
};

}  // namespace ztk_core
