/*
 * Turns one request into one library call through the shared wrapper_ and reduces the answer to
 * one code. The code is 0 for success, kMadNoData when nothing came back without a status, or
 * TranslateMadStatus's code for a positive MAD status. SmpMad uses the SMP status calls, GmpMad
 * builds a vendor-call record, ClassAMad uses the class 0x0A register path, and RawSmpMad sends
 * caller bytes through an SMP payload and copies it back.
 */
#include "ztk_core/device/ib/MadSenders.h"

#include "ztk_core/ztk_core_utils/Logger.h"

namespace ztk_core {

namespace {

constexpr uint32_t kMethodGet = 1;
constexpr uint32_t kMethodSet = 2;
// Register-access codes, as a refusal of the binding already gives them.
constexpr int32_t kFirstRegisterCode = 259;
// These are the bounds of MadStatusToRegisterStatus's outputs; the binding's class refusal, 263,
// falls inside them.
constexpr int32_t kLastRegisterCode = 268;

// A MAD answered without a status succeeded; no data without a status is 9.
int32_t Outcome(const uint8_t* result, int32_t status)
{
    // Callers start status at -1, so an unwritten status counts as none. A result with status 0 or
    // -1 succeeds, no result gives kMadNoData, and a positive status is translated even when a
    // result came back.
    if (result != nullptr && status <= 0) {
        return 0;
    }
    return status <= 0 ? kMadNoData : LibIBMadWrapper::TranslateMadStatus(status);
}

}  // namespace

int32_t SmpMad::Set(MadBuffer& buffer, uint32_t timeout, uint32_t attributeId, uint32_t attributeModifier)
{
    int32_t status = -1;
    uint8_t* result = wrapper_->SMPSetStatusVia(buffer, attributeId, attributeModifier, timeout, status);
    int32_t code = Outcome(result, status);
    if (code != 0) {
        ZTK_LOG_WARNING("SMP MAD Failed");
    }
    return code;
}

int32_t SmpMad::Get(MadBuffer& buffer, uint32_t timeout, uint32_t attributeId, uint32_t attributeModifier)
{
    int32_t status = -1;
    uint8_t* result = wrapper_->SMPQueryStatusVia(buffer, attributeId, attributeModifier, timeout, status);
    int32_t code = Outcome(result, status);
    if (code != 0) {
        ZTK_LOG_WARNING("SMP MAD Failed");
    }
    return code;
}

int32_t GmpMad::Set(MadBuffer& buffer, uint32_t timeout, uint32_t attributeId, uint32_t attributeModifier)
{
    ZTK_LOG_DEBUG("Creating IB Vendor Call structure for GMP set operation.");
    mad_abi::VendorCall call{};
    SetVendorCall(kMethodSet, kVendorClass, timeout, attributeId, attributeModifier, call);
    return SendVendorCall(buffer, call);
}

int32_t GmpMad::Get(MadBuffer& buffer, uint32_t timeout, uint32_t attributeId, uint32_t attributeModifier)
{
    ZTK_LOG_DEBUG("Creating IB Vendor Call structure for GMP get operation.");
    mad_abi::VendorCall call{};
    SetVendorCall(kMethodGet, kVendorClass, timeout, attributeId, attributeModifier, call);
    return SendVendorCall(buffer, call);
}

void GmpMad::SetVendorCall(uint32_t method, uint32_t managementClass, uint32_t timeout, uint32_t attributeId,
                           uint32_t attributeModifier, mad_abi::VendorCall& call)
{
    // The record is cleared first, so the RMPP header and any field left from an earlier call go
    // out as zero.
    call = {};
    call.method = method;
    call.mgmt_class = managementClass;
    call.attrid = attributeId;
    call.mod = attributeModifier;
    call.oui = kOui;
    call.timeout = timeout;
    ZTK_LOG_INFO("Set vendor call: Method: " + std::to_string(method) +
                 ", Management class: " + std::to_string(managementClass) +
                 ", Attribute ID: " + std::to_string(attributeId) + ", OUI: " + std::to_string(kOui) +
                 ", Timeout: " + std::to_string(timeout));
}

int32_t GmpMad::SendVendorCall(MadBuffer& buffer, mad_abi::VendorCall& call)
{
    // The MAD's status decides here too: a library may hand back the answer
    // of a MAD that failed, and that answer is no data.
    int32_t unusedRegisterStatus = 0;
    return SendVendorCallWithStatus(buffer, call, unusedRegisterStatus);
}

int32_t GmpMad::SendVendorCallWithStatus(MadBuffer& buffer, mad_abi::VendorCall& call, int32_t& registerStatus)
{
    ZTK_LOG_DEBUG("Sending GMP MAD.");
    int32_t status = -1;
    uint8_t* result = wrapper_->IBVendorCallStatusVia(buffer, call, status);
    // Example: a directed-route refusal, status 11, lies outside 259-268 and maps to 268, while
    // the class refusal 263 is kept. Both come with no result, so the return is kMadNoData.
    if (status > 0) {
        // A binding refusal already names its register-access code.
        registerStatus = status >= kFirstRegisterCode && status <= kLastRegisterCode
                             ? status
                             : LibIBMadWrapper::MadStatusToRegisterStatus(static_cast<uint32_t>(status));
        // The answer of a MAD with an error status is no register data.
        return result == nullptr ? kMadNoData : LibIBMadWrapper::TranslateMadStatus(status);
    }
    // With no positive status, the result alone decides.
    return result == nullptr ? kMadNoData : 0;
}

int32_t ClassAMad::Set(MadBuffer& buffer, uint32_t timeout, uint32_t attributeId, uint32_t attributeModifier)
{
    ZTK_LOG_DEBUG("Sending Class 0xA AccessRegister MAD");
    ZTK_LOG_DEBUG("Method: SET");
    // The logger instance is fetched only to format the hex values.
    ZTK_LOG_DEBUG("Attribute ID: " + Logger::GetInstance(ZTK_LOG_SITE, "ZTK_PRINT_LOG")
                                         ->ToHexString(static_cast<int32_t>(attributeId)));
    ZTK_LOG_DEBUG("Attribute Modifier: " + Logger::GetInstance(ZTK_LOG_SITE, "ZTK_PRINT_LOG")
                                               ->ToHexString(static_cast<int32_t>(attributeModifier)));
    ZTK_LOG_DEBUG("Timeout: " + std::to_string(timeout));
    int32_t status = -1;
    uint8_t* result = wrapper_->ClassARegAccess(buffer, timeout, attributeId, attributeModifier, status);
    // A directed-route refusal reaches here as status 11, which translates to 1027 because (11 >>
    // 2) & 7 is 2.
    return Outcome(result, status);
}

int32_t ClassAMad::Get(MadBuffer& buffer, uint32_t timeout, uint32_t attributeId, uint32_t attributeModifier)
{
    // Get sends exactly the Set MAD, since the class 0x0A path fixes the method.
    return Set(buffer, timeout, attributeId, attributeModifier);
}

int32_t RawSmpMad::Send(uint8_t* data, uint32_t attributeId, uint32_t attributeModifier, int32_t method)
{
    SmpMadBuffer buffer;
    // The payload starts zeroed and takes at most 64 bytes of data.
    buffer.CopyIn(data, kDataLength);
    SmpMad sender(wrapper_);
    // Only method 2 sends a Set; 1 and any other value send a Get. Both use timeout 0.
    int32_t code = method == static_cast<int32_t>(kMethodSet) ? sender.Set(buffer, 0, attributeId, attributeModifier)
                                                               : sender.Get(buffer, 0, attributeId, attributeModifier);
    // The payload is copied back whatever the code, so data holds what the library left even after
    // a failure.
    buffer.CopyOut(data, kDataLength);
    return code;
}

}  // namespace ztk_core
