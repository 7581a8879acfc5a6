// Raw SMP MADs of in-band devices, for the device access library.
#include "ztk_core/device/DeviceCapabilities.h"
#include "ztk_core/device/DeviceWrapper.h"
#include "ztk_core/device/FlatCallGuard.h"
#include "ztk_core/ztk_core_utils/Logger.h"

namespace {

// The method code passed on with each raw SMP: 1 for mad_get, 2 for mad_set.
constexpr int32_t kMadMethodGet = 1;
constexpr int32_t kMadMethodSet = 2;

void LogSmpMad(const ztk_core::LogSite& site, const char* method, uint32_t attributeId, uint32_t attributeModifier)
{
    // The static level check runs first, so the logger instance is fetched only when debug output
    // is possible. The instance's own check then avoids building the four hex strings.
    if (!ztk_core::Logger::MayPrint(ztk_core::kLogDebug)) {
        return;
    }
    ztk_core::Logger* logger = ztk_core::Logger::GetInstance(site, "ZTK_PRINT_LOG");
    if (!logger->WouldPrint(ztk_core::kLogDebug)) {
        return;
    }
    logger->Debug("Sending SMP MAD:");
    logger->Debug(std::string("Method: ") + method);
    logger->Debug("Attribute ID: " + logger->ToHexString(static_cast<int32_t>(attributeId)));
    logger->Debug("Attribute Mode: " + logger->ToHexString(static_cast<int32_t>(attributeModifier)));
}

int SendSmpMad(uint8_t* data, uint32_t attributeId, uint32_t attributeModifier, int32_t method, void* device)
{
    // Require turns the untyped device handle into an InbandMadDevice, inside a Guarded call given
    // -1 as its first argument.
    return ztk_core::flat_call::Guarded(-1, [&] {
        return ztk_core::flat_call::Require<ztk_core::InbandMadDevice>(device).SendSmpMad(data, attributeId,
                                                                                          attributeModifier, method);
    });
}

}  // namespace

extern "C" {

int mad_set(uint8_t* data, uint32_t attribute_id, uint32_t attribute_modifier, void* device)
{
    // The site is taken here so that the log names this exported entry point rather than the
    // helper.
    const ztk_core::LogSite site = ZTK_LOG_SITE;
    // Logging is its own guarded call and its result is dropped; only the send decides the return
    // value.
    ztk_core::flat_call::Guarded([&] { LogSmpMad(site, "SET", attribute_id, attribute_modifier); });
    return SendSmpMad(data, attribute_id, attribute_modifier, kMadMethodSet, device);
}

int mad_get(uint8_t* data, uint32_t attribute_id, uint32_t attribute_modifier, void* device)
{
    const ztk_core::LogSite site = ZTK_LOG_SITE;
    ztk_core::flat_call::Guarded([&] { LogSmpMad(site, "GET", attribute_id, attribute_modifier); });
    return SendSmpMad(data, attribute_id, attribute_modifier, kMadMethodGet, device);
}

}  // extern "C"
