// The device-information database the package ships.
#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>

#include "tests/support/MountSandbox.h"
#include "ztk_core/device/device_info/DeviceInfo.h"
#include "ztk_core/device/device_info/parsers/DeviceInfoJsonParser.h"
#include "ztk_core/device/device_info/wrapper/DeviceInfoWrapper.h"
#include "ztk_core/ztk_core_utils/OperatingSystemAPI.h"

namespace ztk_core {
namespace {

namespace keys = device_info_keys;

struct ShippedDevice {
    int32_t id;
    std::string idText;
};

std::vector<ShippedDevice> ShippedDevices()
{
    std::vector<ShippedDevice> devices;
    // Every file in the database directory must be named by a hex id; std::stoul with base 16
    // accepts the "0x" prefix and throws on a name that is not hex.
    for (const auto& file : std::filesystem::directory_iterator(ZTK_DEVICE_INFO_JSON_DIR)) {
        std::string stem = file.path().stem().string();
        devices.push_back({static_cast<int32_t>(std::stoul(stem, nullptr, 16)), stem});
    }
    // Sorted by id, so traces and failures come out in a stable order, whatever order the
    // directory lists them in.
    std::sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return devices;
}

// A cable is always excluded, and so is the Linqor3 family. A Cablon-type entry qualifies only
// when it is a Tamsele SDDV or a retimer.
bool IsIcmdCandidate(const DeviceInfo& info)
{
    // The devices the ICMD set-up does not refuse before reading addresses.
    return !info.IsCable() && !info.IsLinqor3Family() && (!info.IsCablon() || info.IsTamseleSddv() || info.IsRetimer());
}

TEST(DeviceDatabaseTest, EveryFileHoldsOneWellFormedEntry)
{
    const std::set<std::string> types = {"NIC", "Switch", "Gearbox", "Cable", "Cablon", "Retimer"};
    auto devices = ShippedDevices();
    ASSERT_FALSE(devices.empty());
    for (const ShippedDevice& device : devices) {
        SCOPED_TRACE(device.idText);
        DeviceInfo info(device.id, ZTK_DEVICE_INFO_JSON_DIR);
        // The file name is the canonical id text.
        EXPECT_EQ(info.GetHwDeviceIdText() + ".json", device.idText + ".json");

        // Device names become parts of I2C device-file names.
        std::string name = info.GetDeviceName();
        EXPECT_FALSE(name.empty());
        EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](unsigned char c) { return c == '/' || std::isspace(c); }));
        DeviceInfoJsonParser parser(device.idText, ZTK_DEVICE_INFO_JSON_DIR);
        // The type text must match one of the six names exactly; any other text would not fail
        // here at load time but would silently be treated as a different type.
        EXPECT_EQ(types.count(parser.GetStringValue(keys::device_type, keys::general_info)), 1u);

        if (IsIcmdCandidate(info)) {
            EXPECT_GT(info.GetCmdPtrAddress(), 0);
            EXPECT_GE(info.GetCmdPtrBitlen(), 1);
            EXPECT_LE(info.GetCmdPtrBitlen(), 32);
            EXPECT_GT(info.GetSemaphoreAddress(), 0);
            EXPECT_GT(info.GetStaticCfgNotDoneAddress(), 0);
            EXPECT_GE(info.GetStaticCfgNotDoneOffset(), 0);
            EXPECT_LE(info.GetStaticCfgNotDoneOffset(), 31);
            EXPECT_GT(info.GetVersionAddress(), 0);
            EXPECT_GE(info.GetVersionBitOffset(), 0);
            // Offset plus length must fit in the one 32-bit word read from the version address;
            // for example offset 0 and length 32 just fit.
            EXPECT_LE(info.GetVersionBitOffset() + info.GetVersionBitlen(), 32);
        }
        if (!info.IsCable()) {
            EXPECT_GT(info.GetPtrChunkSize(), 0);
            EXPECT_GE(info.GetTsId(), 0);
            EXPECT_LE(info.GetTsId(), 0xff);
            // Each event field must lie inside one 64-bit event word. The timestamp is checked
            // with one bit more than its stored size, so with offset 8 and size 7 it needs bits 8
            // to 15.
            const std::pair<int32_t, int32_t> fields[] = {
                {info.GetEventIdOffs(), info.GetEventIdSize()},
                {info.GetEventTsOffs(), info.GetEventTsSize() + 1},  // the full timestamp takes one bit more
                {info.GetEventDataOffs(), info.GetEventDataSize()},
                {info.GetEventLostBitOffs(), 1},
                {info.GetEventUnrelBitOffs(), 1},
            };
            for (auto [offset, size] : fields) {
                EXPECT_GE(offset, 0);
                EXPECT_GT(size, 0);
                EXPECT_LE(offset + size, 64);
            }
            // An event id of more than 8 bits is refused.
            EXPECT_LE(info.GetEventIdSize(), 8);
        }
    }
}

TEST(DeviceDatabaseTest, EveryFamilyAndGpuHasAnEntry)
{
    std::set<int32_t> shipped;
    for (const ShippedDevice& device : ShippedDevices()) {
        shipped.insert(device.id);
    }
    // Each family in the family map must point at an id that has a shipped file.
    for (const auto& [family, id] : g_deviceFamilyMap) {
        EXPECT_EQ(shipped.count(id), 1u) << family;
    }
    // The GPU families and the two devices served by the tools HCR.
    for (int32_t id : {0x2900, 0x3000, 0x1f5, 0x1f7}) {
        EXPECT_EQ(shipped.count(id), 1u) << id;
    }
}

// As installed: the configuration the build writes for its prefix, and the
// database where that prefix puts it.
TEST(DeviceDatabaseTest, InstalledDatabaseIsFoundThroughTheConfiguration)
{
    ztk_test::MountSandbox sandbox;
    sandbox.Tmpfs("/etc/ztk");
    // The configuration and the database are bound in at the paths an installed system uses, so
    // the lookup goes through the real configuration file.
    sandbox.Bind(ZTK_CONFIG_FILE, "/etc/ztk/ztk.conf");
    sandbox.Bind(ZTK_DEVICE_INFO_JSON_DIR, ZTK_INSTALLED_DATABASE_DIR);
    // Nothing beside the program can answer in its place.
    std::unique_ptr<OperatingSystemAPI> os;
    CreateOperatingSystemAPI(os);
    // An empty tmpfs hides any database copy beside the test program; without it a broken
    // configuration could still pass by falling back to that copy.
    sandbox.Tmpfs(os->GetExecutableDirectory() + "/device_info");

    for (const ShippedDevice& device : ShippedDevices()) {
        SCOPED_TRACE(device.idText);
        void* object = nullptr;
        // The C-style entry point reports success with 0 and hands back an object, which must be
        // released with destroy_device_info.
        ASSERT_EQ(create_device_info(&object, device.id), 0);
        EXPECT_EQ(get_device_hw_id(object), device.id);
        // The configured lookup must reach the same entry as a direct read of the source
        // directory.
        EXPECT_EQ(static_cast<DeviceInfo*>(object)->GetDeviceName(),
                  DeviceInfo(device.id, ZTK_DEVICE_INFO_JSON_DIR).GetDeviceName());
        destroy_device_info(&object);
    }
}

}  // namespace
}  // namespace ztk_core
