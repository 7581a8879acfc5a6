/*
 * Builds an in-band device from its name. It parses the destination, CA and port, opens a MAD
 * port, chooses a config-space transport by probing one read, and creates the three register
 * transports, all sharing one wrapper. Register accesses go through AccessRegister, which tries
 * SMP, class 0x0A and then GMP, and stops at the first transport that answers with both MAD result
 * and register status zero. The port is closed by the destructor, or before the exception leaves
 * when construction fails after the port was opened.
 */
#include "ztk_core/device/ib/IBDevice.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "tools_layouts/zqcr_error_codes.h"
#include "ztk_core/device/DeviceFactory.h"
#include "ztk_core/device/ib/MadSenders.h"
#include "ztk_core/ztk_core_utils/Logger.h"
#include "ztk_core/ztk_core_utils/ZtkGeneralException.h"

namespace ztk_core {

namespace {

constexpr int32_t kMethodGet = 1;
constexpr int32_t kMethodSet = 2;
// Both are set on the port when it is opened; each register access later replaces the timeout
// through RegisterAccessTimeout.
constexpr int32_t kRetries = 3;
constexpr int32_t kTimeoutMs = 1000;
// The word read once by InitConfigSpaceAccessInterface to find out whether GMP config-space MADs
// work.
constexpr uint32_t kHwIdAddress = 0xF0014;
// Registers the SMP does not carry, whatever their size.
constexpr uint32_t kFirstNonSmpRegister = 0x9060;
// The range is inclusive: 0x9060 through 0x9064.
constexpr uint32_t kLastNonSmpRegister = 0x9064;

std::string Hex(int32_t value)
{
    char text[16];
    // The value is printed as unsigned, so -1 becomes "ffffffff", which fits in the 16 bytes.
    std::snprintf(text, sizeof(text), "%x", static_cast<unsigned int>(value));
    return text;
}

// The text after position up to the next ',' (or the end).
std::string UpToComma(const std::string& name, size_t position)
{
    // With no comma after position, the rest of the name is taken.
    size_t comma = name.find(',', position);
    return name.substr(position, comma == std::string::npos ? std::string::npos : comma - position);
}

int32_t PortNumberOf(const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    // Only leading digits count: "1,x" gives 1. No digits at all, or a value outside int32,
    // throws.
    long value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        throw ZtkGeneralException("Bad port number in the in-band device name: " + text, 0);
    }
    return static_cast<int32_t>(value);
}

}  // namespace

IBDevice::IBDevice(const std::string& deviceName, eCommunicationType type) : Device(deviceName, type)
{
    // Must run before OpenPort, which reads the destination, CA and port from the parsed fields.
    ParseDeviceName(deviceName);
    if (destinationType_ == -1) {
        // No destination: no MAD could be sent anywhere.
        throw ZtkGeneralException("Not an in-band device name: " + deviceName, 0);
    }
    wrapper_ = std::make_shared<LibIBMadWrapper>();
    OpenPort();
    // If any of these steps fails, the port is closed before the exception leaves, because the
    // destructor does not run for a constructor that threw.
    try {
        wrapper_->LoadKeys();
        InitConfigSpaceAccessInterface();
        InitAccessRegister();
    } catch (...) {
        wrapper_->RPCClosePort();
        throw;
    }
}

IBDevice::~IBDevice()
{
    wrapper_->RPCClosePort();
}

void IBDevice::ParseDeviceName(const std::string& name)
{
    // "lid-" is searched first and "tql-" only when it is absent; both give a LID destination.
    size_t marker = name.find("lid-");
    if (marker == std::string::npos) {
        marker = name.find("tql-");
    }
    const size_t comma = name.find(',');
    if (marker != std::string::npos) {
        // "lid-5,mlx5_0" gives destination "5" and CA "mlx5_0".
        destination_ = name.substr(marker + 4, comma == std::string::npos ? std::string::npos : comma - marker - 4);
        if (comma != std::string::npos) {
            caName_ = UpToComma(name, comma + 1);
        }
        destinationType_ = mad_abi::kDestinationLid;
    }
    // Checked after the LID markers, so a name that also holds "ibdr-" ends up with a directed
    // route.
    const size_t route = name.find("ibdr-");
    if (route != std::string::npos) {
        // A comma before the marker does not end the path; the path then runs to the end of the
        // name.
        destination_ = name.substr(route + 5, comma == std::string::npos || comma < route
                                                  ? std::string::npos
                                                  : comma - route - 5);
        if (comma != std::string::npos) {
            caName_ = UpToComma(name, comma + 1);
            size_t second = name.find(',', comma + 1);
            if (second != std::string::npos) {
                // Only an ibdr name reads a port from its third field; otherwise portNumber_ stays
                // 0.
                portNumber_ = PortNumberOf(name.substr(second + 1));
            }
        }
        // "ibdr-0.1.2,mlx5_0,1" ends with destination "0,1,2", CA "mlx5_0" and port 1.
        for (char& c : destination_) {
            if (c == '.') {
                c = ',';
            }
        }
        destinationType_ = mad_abi::kDestinationDirectedRoute;
    }
}

void IBDevice::OpenPort()
{
    if (destinationType_ == -1) {
        return;
    }
    // An empty CA name is passed as null.
    const char* ca = caName_.empty() ? nullptr : caName_.c_str();
    int32_t allClasses[] = {0x01, 0x81, 0x0A};
    try {
        wrapper_->RPCOpenPort(ca, portNumber_, allClasses, 3);
    } catch (const ZtkGeneralException&) {
        // When opening for all three classes fails with ZtkGeneralException, the port is opened
        // for class 0x0A only, and SMPs are then never sent.
        int32_t vendorClass[] = {0x0A};
        wrapper_->RPCOpenPort(ca, portNumber_, vendorClass, 1);
        smpUsable_ = false;
    }
    // The port is already open here, so it is closed if any of these steps throws.
    try {
        wrapper_->RPCSetRetries(kRetries);
        wrapper_->SetTimeout(kTimeoutMs);
        wrapper_->ResolvePortId(destination_, destinationType_);
    } catch (...) {
        wrapper_->RPCClosePort();
        throw;
    }
}

void IBDevice::InitConfigSpaceAccessInterface()
{
    // The probe reads 4 bytes and counts as working only when all 4 come back.
    auto gmp = std::make_unique<ConfigSpaceAccessMadGmp>(wrapper_);
    uint32_t id = 0;
    if (gmp->Read(kHwIdAddress, 4, &id) == 4) {
        configSpace_ = std::move(gmp);
        maxBlockSize_ = 224;
        ZTK_LOG_INFO("For this LID using GMP MAD\n");
        // A working GMP also turns SMP off, which makes later register accesses skip the SMP
        // transport.
        smpUsable_ = false;
        return;
    }
    ZTK_LOG_INFO("For this LID using SMP MAD\n");
    // maxBlockSize_ keeps its default of 56 on this path.
    configSpace_ = std::make_unique<ConfigSpaceAccessMadSmp>(wrapper_);
}

void IBDevice::InitAccessRegister()
{
    smpRegisters_ = std::make_unique<AccessRegisterMadSmp>(wrapper_);
    gmpRegisters_ = std::make_unique<AccessRegisterMadGmp>(wrapper_);
    classARegisters_ = std::make_unique<AccessRegisterMadClassA>(wrapper_);
}

int32_t IBDevice::Read(uint32_t address, uint32_t length, uint32_t* data)
{
    return configSpace_->Read(address, length, data);
}

int32_t IBDevice::Write(uint32_t address, uint32_t length, const uint32_t* data)
{
    return configSpace_->Write(address, length, data);
}

int32_t IBDevice::AccessRegisterSend(uint32_t* data, uint32_t length, uint32_t registerId, int32_t& registerStatus)
{
    return AccessRegister(data, length, registerId, registerStatus, kMethodSet);
}

int32_t IBDevice::AccessRegisterGet(uint32_t* data, uint32_t length, uint32_t registerId, int32_t& registerStatus)
{
    return AccessRegister(data, length, registerId, registerStatus, kMethodGet);
}

bool IBDevice::IsGmpSupported(int32_t method)
{
    return gmpRegisters_->IsAccessSupportedExceptSet(method);
}

bool IBDevice::IsClassASupported(int32_t method)
{
    return gmpRegisters_->IsAccessSupportedAnyMethod(method);
}

int32_t IBDevice::AccessRegister(uint32_t* data, uint32_t length, uint32_t registerId, int32_t& registerStatus,
                                 int32_t method)
{
    const uint32_t id = registerId & 0xFFFF;
    // SMP is used only if the port allows it, the image is at most 44 bytes, and the register is
    // outside 0x9060 to 0x9064.
    const bool smpEligible =
        smpUsable_ && length <= kSmpRegisterImageLimit && (id < kFirstNonSmpRegister || id > kLastNonSmpRegister);
    bool tried = false;
    int32_t rc = ME_REG_ACCESS_NOT_SUPPORTED;
    // Each transport starts from a clean register status, so a status left
    // by one that failed is never taken for another's answer.
    auto attempt = [&](int32_t transport) {
        registerStatus = 0;
        tried = true;
        rc = SendAccessRegister(data, length, registerId, registerStatus, method, transport);
        return rc == 0 && registerStatus == 0;
    };
    if (smpEligible && attempt(kSmp)) {
        return 0;
    }
    // Class 0x0A needs an image of at most 204 bytes and a device that the General Info MAD shows
    // capable.
    if (length <= kClassARegisterImageLimit && gmpRegisters_->IsAccessSupportedAnyMethod(method) &&
        attempt(kClassA)) {
        return 0;
    }
    // GMP needs the same capability and is never used for a Set.
    if (gmpRegisters_->IsAccessSupportedExceptSet(method) && attempt(kGmp)) {
        return 0;
    }
    // An SMP that failed first is sent once more, and that result is returned as it stands.
    // Without this retry, the result is ME_REG_ACCESS_NOT_SUPPORTED when SMP is usable or nothing
    // was tried; otherwise it is the last transport's result.
    if (smpEligible) {
        registerStatus = 0;
        return SendAccessRegister(data, length, registerId, registerStatus, method, kSmp);
    }
    // A request that no transport carried is no success.
    return smpUsable_ || !tried ? ME_REG_ACCESS_NOT_SUPPORTED : rc;
}

int32_t IBDevice::SendAccessRegister(uint32_t* data, uint32_t length, uint32_t registerId, int32_t& registerStatus,
                                     int32_t method, int32_t transport)
{
    // An unknown transport sends nothing and returns -1.
    int32_t rc = -1;
    switch (transport) {
    case kSmp:
        ZTK_LOG_DEBUG("Sending AccessRegisterSMP\n");
        rc = smpRegisters_->AccessRegister(data, length, registerId, registerStatus, method);
        break;
    case kClassA:
        ZTK_LOG_DEBUG("Sending AccessRegister Class A\n");
        rc = classARegisters_->AccessRegister(data, length, registerId, registerStatus, method);
        break;
    case kGmp:
        ZTK_LOG_DEBUG("Sending AccessRegisterGMP\n");
        rc = gmpRegisters_->AccessRegister(data, length, registerId, registerStatus, method);
        break;
    default:
        break;
    }
    if (rc == 0 && registerStatus == 0) {
        ZTK_LOG_DEBUG("AccessRegister Sent Successfully!");
        return 0;
    }
    ZTK_LOG_WARNING("AccessRegister Failed!");
    // Both values are logged in hex, so a negative result shows as 8 hex digits.
    ZTK_LOG_WARNING("Mad Status: 0x" + Hex(rc));
    ZTK_LOG_WARNING("Register Status: 0x" + Hex(registerStatus));
    return rc;
}

int32_t IBDevice::SendSmpMad(uint8_t* data, uint32_t attributeId, uint32_t attributeModifier, int32_t method)
{
    // smpUsable_ is false after a class-0x0A-only port open or a working GMP probe.
    if (!smpUsable_) {
        ZTK_THROW("SMP Mads are not supported for this device.");
    }
    return RawSmpMad(wrapper_).Send(data, attributeId, attributeModifier, method);
}

}  // namespace ztk_core

ZTK_REGISTER_DEVICE_CLASS(ztk_device_class_IBDevice, ztk_core::IBDevice, ztk_core::COMM_INBAND)
