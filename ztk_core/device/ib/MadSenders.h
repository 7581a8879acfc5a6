#pragma once

// Senders: one Set or Get of an attribute through the MAD library binding,
// its outcome turned into a status code: 0 success, 9 no data from the
// library, 1024-1030 a MAD status (LibIBMadWrapper::TranslateMadStatus).

#include <cstdint>
#include <memory>

#include "ztk_core/device/ib/LibIBMadWrapper.h"
#include "ztk_core/device/ib/MadBuffer.h"

namespace ztk_core {

constexpr int32_t kMadNoData = 9;

class BaseMad {
public:
    explicit BaseMad(std::shared_ptr<LibIBMadWrapper> wrapper) : wrapper_(std::move(wrapper)) {}
    virtual ~BaseMad() = default;
    virtual int32_t Set(MadBuffer& buffer, uint32_t timeout, uint32_t attributeId, uint32_t attributeModifier) = 0;
    virtual int32_t Get(MadBuffer& buffer, uint32_t timeout, uint32_t attributeId, uint32_t attributeModifier) = 0;

protected:
    std::shared_ptr<LibIBMadWrapper> wrapper_;
};

class SmpMad : public BaseMad {
public:
    using BaseMad::BaseMad;
    int32_t Set(MadBuffer& buffer, uint32_t timeout, uint32_t attributeId, uint32_t attributeModifier) override;
    int32_t Get(MadBuffer& buffer, uint32_t timeout, uint32_t attributeId, uint32_t attributeModifier) override;
};

// Vendor MADs of class 0x0A.
class GmpMad : public BaseMad {
public:
    static constexpr uint32_t kVendorClass = 0x0A;
    static constexpr uint32_t kOui = 0x1405;

    using BaseMad::BaseMad;
    int32_t Set(MadBuffer& buffer, uint32_t timeout, uint32_t attributeId, uint32_t attributeModifier) override;
    int32_t Get(MadBuffer& buffer, uint32_t timeout, uint32_t attributeId, uint32_t attributeModifier) override;

    static void SetVendorCall(uint32_t method, uint32_t managementClass, uint32_t timeout, uint32_t attributeId,
                              uint32_t attributeModifier, mad_abi::VendorCall& call);
    // As SendVendorCallWithStatus, the register status left out.
    int32_t SendVendorCall(MadBuffer& buffer, mad_abi::VendorCall& call);
    // 0 when the MAD was answered with status 0. A MAD status, or a refusal
    // of the binding, goes to registerStatus as a register-access code; the
    // result is then its MAD code (9 when the library gave no data).
    int32_t SendVendorCallWithStatus(MadBuffer& buffer, mad_abi::VendorCall& call, int32_t& registerStatus);
};

// The class 0x0A register-access MAD: always sent with method Set, the
// register operation riding in the buffer's Operation TLV.
class ClassAMad : public BaseMad {
public:
    using BaseMad::BaseMad;
    int32_t Set(MadBuffer& buffer, uint32_t timeout, uint32_t attributeId, uint32_t attributeModifier) override;
    int32_t Get(MadBuffer& buffer, uint32_t timeout, uint32_t attributeId, uint32_t attributeModifier) override;
};

// The 64-byte raw SMP exchange behind mad_set and mad_get.
class RawSmpMad {
public:
    static constexpr size_t kDataLength = 64;
    explicit RawSmpMad(std::shared_ptr<LibIBMadWrapper> wrapper) : wrapper_(std::move(wrapper)) {}
    // method 2 Set, any other Get; the 64 bytes are replaced by what the
    // exchange left, also after a failure.
    int32_t Send(uint8_t* data, uint32_t attributeId, uint32_t attributeModifier, int32_t method);

private:
    std::shared_ptr<LibIBMadWrapper> wrapper_;
};

}  // namespace ztk_core
