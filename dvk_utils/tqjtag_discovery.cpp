// jtag_discovery: prints how many JTAG adapters are attached, as a bare
// number a calling script can capture.

#include "dvk_utils/tqjtag_discovery.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ztk_core/ztk_core_utils/Logger.h"
#include "ztk_core/ztk_core_utils/OperatingSystemAPI.h"
#include "ztk_core/ztk_core_utils/ZtkGeneralException.h"
#include "ztk_core/ztk_core_utils/load_shared_library/DynamicLinking.h"
#include "ztk_core/ztk_core_utils/ztk_config_parser/ZtkConfigParser.h"

namespace dvk_utils {
namespace {

constexpr const char* kLibraryUnderPrefix = "/lib64/ztk/ext_libs/libftd2xx.so";
// Far above any host's adapters; the library's count sizes the list only
// up to this.
constexpr uint32_t kMaxDevices = 128;

// One entry of the D2XX device list, as the library fills it.
struct DeviceListNode {
    uint32_t flags;
    uint32_t type;
    uint32_t id;
    uint32_t locationId;
    char serialNumber[16];
    char description[64];
    void* handle;
};
static_assert(sizeof(DeviceListNode) == 104);
static_assert(offsetof(DeviceListNode, serialNumber) == 16);
static_assert(offsetof(DeviceListNode, description) == 32);
static_assert(offsetof(DeviceListNode, handle) == 96);

using CreateDeviceInfoList = uint32_t (*)(uint32_t* count);
using GetDeviceInfoList = uint32_t (*)(DeviceListNode* nodes, uint32_t* count);

// The library terminates its strings; a field it fills to the brim is taken
// up to the field's end, never beyond.
std::string FieldText(const char* field, size_t size)
{
    return std::string(field, strnlen(field, size));
}

std::string Hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%x", value);
    return text;
}

}  // namespace

int discover_tqjtag_devices()
{
    const std::string prefix =
        ztk_core::ZtkConfigParser(ztk_core::kZtkConfigFilePath, '=').GetFieldValue("ztk_prefix_location");

    // Destroying the loader unloads the library, on every way out.
    std::unique_ptr<ztk_core::DynamicLinking> linking;
    ztk_core::CreateDynamicLinking(linking);
    linking->LoadDynamicLibrary(prefix + kLibraryUnderPrefix);
    auto createList =
        reinterpret_cast<CreateDeviceInfoList>(linking->GetFunctionAddress("FT_CreateDeviceInfoList", false));
    auto getList = reinterpret_cast<GetDeviceInfoList>(linking->GetFunctionAddress("FT_GetDeviceInfoList", false));

    uint32_t count = 0;
    if (createList(&count) != 0) {
        ZTK_THROW("failed to create TQJTAG DeviceInfo list");
    }
    ZTK_LOG_INFO("found " + std::to_string(count) + " TQJTAG devices");
    if (count == 0) {
        return 0;
    }
    if (count > kMaxDevices) {
        ZTK_THROW("the TQJTAG device count " + std::to_string(count) + " is more than " +
                  std::to_string(kMaxDevices));
    }

    std::vector<DeviceListNode> nodes(count);
    const uint32_t allocated = count;
    if (getList(nodes.data(), &count) != 0) {
        return 0;
    }

    std::set<std::string> serialNumbers;
    for (uint32_t p = 0; p < count && p < allocated; ++p) {
        const DeviceListNode& node = nodes[p];
        const std::string serialNumber = FieldText(node.serialNumber, sizeof(node.serialNumber));
        ZTK_LOG_INFO("TQJTAG Dev Index: " + std::to_string(p));
        ZTK_LOG_INFO(" Type=0x" + Hex(node.type));
        ZTK_LOG_INFO(" ID=0x" + Hex(node.id));
        ZTK_LOG_INFO(" LocId=0x" + Hex(node.locationId));
        ZTK_LOG_INFO(" Description=" + FieldText(node.description, sizeof(node.description)));
        ZTK_LOG_INFO(" SerialNumber=" + serialNumber);
        serialNumbers.insert(serialNumber);
    }
    return static_cast<int>(serialNumbers.size());
}

}  // namespace dvk_utils

int main()
{
    if (!ztk_core::OpenDevNullOnClosedStandardDescriptors()) {
        return ztk_core::FinishStandardOutput(255, 255);
    }
    int count = 0;
    int status = 0;
    try {
        count = dvk_utils::discover_tqjtag_devices();
    } catch (const ztk_core::ZtkGeneralException&) {
        // Logged where it was raised.
        status = 255;
    } catch (const std::exception& error) {
        // The loader raises a missing function without logging it: this is
        // the only place its reason can show.
        ZTK_LOG_ERROR(error.what());
        status = 255;
    } catch (...) {
        status = 255;
    }
    std::printf("%d", count);
    return ztk_core::FinishStandardOutput(status, 255);
}
