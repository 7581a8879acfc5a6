#pragma once

// Register access over MADs: TLV records in an SMP (44 image bytes) or in a
// class 0x0A MAD (the vendor's register attribute), and bare register images
// in numbered 220-byte chunks of vendor MADs (GMP, GET only in practice).
// Results: 0, 9 (no data), 1024-1030 (a MAD status); the register status
// goes to its own argument.

#include <cstdint>
#include <memory>

#include "ztk_core/device/ib/LibIBMadWrapper.h"
#include "ztk_core/device/ib/MadBuffer.h"

namespace ztk_core {

constexpr uint32_t kAccessRegisterAttribute = 0xFF52;
constexpr uint32_t kGmpRegisterAttribute = 0x51;
constexpr uint32_t kGeneralInfoAttribute = 0x17;
// Image bytes each transport carries.
constexpr uint32_t kSmpRegisterImageLimit = 44;
constexpr uint32_t kClassARegisterImageLimit = 204;
constexpr uint32_t kGmpRegisterChunk = 220;

// The port timeout of a register access: 1000 ms, 8000 ms for register
// 0x9062 (8000000 ms with MCC_EXT_TIMEOUT set).
int32_t RegisterAccessTimeout(uint32_t registerId);

class AccessRegisterMad {
public:
    AccessRegisterMad(std::shared_ptr<LibIBMadWrapper> wrapper, uint8_t operationClass, int32_t kind);
    virtual ~AccessRegisterMad() = default;

    int32_t AccessRegisterSend(uint32_t* data, uint32_t size, uint32_t registerId, int32_t& registerStatus);
    int32_t AccessRegisterGet(uint32_t* data, uint32_t size, uint32_t registerId, int32_t& registerStatus);
    int32_t AccessRegister(uint32_t* data, uint32_t size, uint32_t registerId, int32_t& registerStatus,
                           int32_t method);
    void SetKind(int32_t kind) { kind_ = kind; }

protected:
    virtual int32_t SendSetMad(AccessRegisterMadBuffer& buffer) = 0;
    virtual int32_t SendGetMad(AccessRegisterMadBuffer& buffer) = 0;

    int32_t kind_;
    uint32_t attributeId_ = kAccessRegisterAttribute;
    uint32_t attributeModifier_ = 0;
    uint8_t operationClass_;
    uint32_t timeout_ = 0; // the port's timeout governs
    std::shared_ptr<LibIBMadWrapper> wrapper_;
};

class AccessRegisterMadSmp : public AccessRegisterMad {
public:
    explicit AccessRegisterMadSmp(std::shared_ptr<LibIBMadWrapper> wrapper);

protected:
    int32_t SendSetMad(AccessRegisterMadBuffer& buffer) override;
    int32_t SendGetMad(AccessRegisterMadBuffer& buffer) override;
};

class AccessRegisterMadClassA : public AccessRegisterMad {
public:
    explicit AccessRegisterMadClassA(std::shared_ptr<LibIBMadWrapper> wrapper);

protected:
    int32_t SendSetMad(AccessRegisterMadBuffer& buffer) override;
    int32_t SendGetMad(AccessRegisterMadBuffer& buffer) override;
};

class AccessRegisterMadGmp {
public:
    explicit AccessRegisterMadGmp(std::shared_ptr<LibIBMadWrapper> wrapper) : wrapper_(std::move(wrapper)) {}
    virtual ~AccessRegisterMadGmp() = default;

    int32_t AccessRegisterSend(uint32_t* data, uint32_t size, uint32_t registerId, int32_t& registerStatus);
    int32_t AccessRegisterGet(uint32_t* data, uint32_t size, uint32_t registerId, int32_t& registerStatus);
    int32_t AccessRegister(uint32_t* data, uint32_t size, uint32_t registerId, int32_t& registerStatus,
                           int32_t method);
    void SetKind(int32_t kind) { kind_ = kind; }
    // Whether the device takes register MADs of class 0x0A (asked once, by
    // the General Info MAD) for the method; refused is never supported.
    bool IsAccessSupported(int32_t method, int32_t refusedMethod);
    bool IsAccessSupportedExceptSet(int32_t method);
    bool IsAccessSupportedAnyMethod(int32_t method);

private:
    static constexpr int32_t kNotAsked = 2;

    uint32_t chunkSize_ = kGmpRegisterChunk;
    int32_t kind_ = 1;
    std::shared_ptr<LibIBMadWrapper> wrapper_;
    int32_t capability_ = kNotAsked;
};

}  // namespace ztk_core
