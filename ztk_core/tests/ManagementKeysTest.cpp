// Management keys from the subnet manager's cache files, switched on by
// /etc/ztk/ztk.conf, written into tmpfs mounts at their real paths; and the
// keys riding in the in-band device's MADs.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/sim/mad/InbandRig.h"
#include "tests/support/MountSandbox.h"
#include "ztk_core/device/DeviceCapabilities.h"
#include "ztk_core/device/DeviceFactory.h"
#include "ztk_core/device/ib/ManagementKeys.h"
#include "ztk_core/ztk_core_utils/ZtkGeneralException.h"

namespace {

using ztk_core::MKey;
using ztk_core::VSKey;

// This is the default cache directory, used unless a sm_config_dir line follows the enabling line
// in the configuration.
constexpr const char* kCache = "/var/cache/opensm";
// The entry is one GUID followed by two numbers. The lookups below find it for LIDs 16, 18 and 31
// (0x1f) but not for 15, so it covers LIDs 0x10 to 0x1f.
constexpr const char* kLidFile = "0x02a0b10300a1b2c3 0x10 0x1f\n";

class ManagementKeysTest : public ::testing::Test {
protected:
    // Each tmpfs mount hides the real directory for this test only, so the code under test and the
    // test both use the real paths.
    void SetUp() override
    {
        sandbox.Tmpfs("/etc/ztk");
        sandbox.Tmpfs(kCache);
        sandbox.Tmpfs("/srv");
    }

    // Configure replaces the whole configuration file, so each case starts from its own text
    // alone.
    void Configure(const std::string& configuration)
    {
        sandbox.WriteFile("/etc/ztk/ztk.conf", configuration);
    }

    // Cache writes guid2lid into directory and, when a file name is given, a key file of that name
    // beside it.
    void Cache(const std::string& directory, const std::string& lids, const std::string& file = "",
               const std::string& keys = "")
    {
        sandbox.WriteFile(directory + "/guid2lid", lids);
        if (!file.empty()) {
            sandbox.WriteFile(directory + "/" + file, keys);
        }
    }

    // The key, or the failure's text.
    template <typename Key>
    std::string Lookup(const std::string& lid)
    {
        try {
            return std::to_string(Key().GetKey(lid));
        } catch (const ztk_core::ZtkGeneralException& error) {
            return error.what();
        }
    }

    ztk_test::MountSandbox sandbox;
};

TEST_F(ManagementKeysTest, SwitchedByTheConfigurationFile)
{
    // 0x1122334455667788 is 1234605616436508552 in decimal, the form Lookup returns.
    Cache(kCache, kLidFile, "guid2mkey", "0x02a0b10300a1b2c3 0x1122334455667788\n");
    sandbox.WriteFile(std::string(kCache) + "/guid2vskey", "0x02a0b10300a1b2c3 42\n");
    const struct {
        const char* configuration;
        const char* mkey;
        const char* vskey;
    } cases[] = {
        {"", "0", "0"},
        {"mkey_enable=yes\n", "1234605616436508552", "0"},
        {"mkey_enable=yes\nvskey_enable=yes\n", "1234605616436508552", "42"},
        {"mkey_enable = yes\n", "0", "0"},                    // the value begins with a blank
        {"#vskey_enable=yes\n", "0", "42"},                   // the key text is in the line all the same
        {"mkey_enable=yes\nmkey_enable=no\n", "0", "0"},      // a second line decides again
        {"mkey_enable=no\nmkey_enable=yes\n", "0", "0"},      // reading stops at the first no
    };
    // The cache files stay the same through all cases and only the configuration changes. A key
    // that is not enabled reads as 0, not as an error.
    for (const auto& c : cases) {
        Configure(c.configuration);
        EXPECT_EQ(Lookup<MKey>("18"), c.mkey) << c.configuration;
        EXPECT_EQ(Lookup<VSKey>("18"), c.vskey) << c.configuration;
    }
}

// The cache directory counts only after the enabling line.
TEST_F(ManagementKeysTest, CacheDirectoryOfTheConfiguration)
{
    Cache(kCache, kLidFile, "guid2mkey", "0x02a0b10300a1b2c3 1\n");
    Cache("/srv/sm", kLidFile, "guid2mkey", "0x02a0b10300a1b2c3 2\n");
    Configure("mkey_enable=yes\nsm_config_dir=/srv/sm\n");
    // With the enabling line first, sm_config_dir sends the lookup to /srv/sm and its key 2.
    EXPECT_EQ(Lookup<MKey>("16"), "2");
    // With sm_config_dir before the enabling line, it is ignored and the default cache's key 1 is
    // found.
    Configure("sm_config_dir=/srv/sm\nmkey_enable=yes\n");
    EXPECT_EQ(Lookup<MKey>("16"), "1");
}

TEST_F(ManagementKeysTest, Files)
{
    Configure("vskey_enable=yes\n");
    // The doubled slash is how the error texts name the files. Linux reads "//" inside a path as
    // "/", so writing through these paths reaches the same files.
    const std::string lids = std::string(kCache) + "//guid2lid";
    const std::string keys = std::string(kCache) + "//guid2vskey";
    // A LID with no guid2lid entry fails on guid2lid even when the key file is empty. A LID whose
    // GUID has no key line fails on the key file instead.
    const struct {
        const char* lidFile;
        const char* keyFile; // null: no key file
        const char* lid;
        std::string result;
    } cases[] = {
        {kLidFile, "0x02a0b10300a1b2c3 010\n", "31", "8"},                   // octal
        {kLidFile, "0x02a0b10300a1b2c3 0x10\n", "16", "16"},                 // hexadecimal
        {"x y z\n\nguid 1 x\n0xaa 5 5\n", "0xaa 77\n", "5", "77"},            // lines that are no entries
        {"0xaa 1 4\n0xbb 5 9\n", "0xaaa 1\n0xbb 3\n0xaa 2\n", "5", "3"},       // the GUID matches whole
        {kLidFile, nullptr, "16", "0"},                                      // no key file: no key
        {kLidFile, "", "15", "Failed to parse GUID2Lid file: " + lids + "\n"},
        {kLidFile, "0x02a0b10300a1b2c4 1\n", "16", "Failed to parse GUID2Key file: " + keys + "\n"},
        {"", "", "0", "Failed to parse GUID2Lid file: " + lids + "\n"},      // a directed route's LID
    };
    for (const auto& c : cases) {
        // Remounting empties the cache directory each case, so no key file from an earlier case
        // lingers into the case that has none.
        sandbox.Tmpfs(kCache);
        sandbox.WriteFile(lids, c.lidFile);
        if (c.keyFile != nullptr) {
            sandbox.WriteFile(keys, c.keyFile);
        }
        EXPECT_EQ(Lookup<VSKey>(c.lid), c.result) << c.lidFile << " / " << (c.keyFile ? c.keyFile : "none");
    }
}

TEST_F(ManagementKeysTest, UnreadableFiles)
{
    // With no configuration file, the lookup fails on it before any cache file is tried.
    EXPECT_EQ(Lookup<MKey>("16"), "Failed to open ZTK configuration file: /etc/ztk/ztk.conf\n");
    Configure("mkey_enable=yes\n");
    // With keys enabled but no guid2lid in the cache, the failure names that file, with its
    // doubled slash.
    EXPECT_EQ(Lookup<MKey>("16"), std::string("Failed to open Guid2Lid file: ") + kCache + "//guid2lid\n");
    // "twelve" is not a number, 0x10000000000000000 is 2^64 (one past the largest 64-bit value)
    // and -1 is negative. Each is refused with a message naming guid2mkey.
    Cache(kCache, kLidFile, "guid2mkey", "0x02a0b10300a1b2c3 twelve\n");
    EXPECT_NE(Lookup<MKey>("16").find("guid2mkey"), std::string::npos) << "a key that is no number";
    sandbox.WriteFile(std::string(kCache) + "/guid2mkey", "0x02a0b10300a1b2c3 0x10000000000000000\n");
    EXPECT_NE(Lookup<MKey>("16").find("guid2mkey"), std::string::npos) << "a key past 64 bits";
    sandbox.WriteFile(std::string(kCache) + "/guid2mkey", "0x02a0b10300a1b2c3 -1\n");
    EXPECT_NE(Lookup<MKey>("16").find("guid2mkey"), std::string::npos) << "a negative key";
}

// The device's MADs carry its keys: the M_Key in the SMP header, the VS key
// most significant byte first in front of the vendor MAD's data.
TEST_F(ManagementKeysTest, KeysRideInTheDevicesMads)
{
    // The rig's library directory goes on the library path before the rig is built. The rig gets
    // LID 0x12 and a configuration that enables both keys.
    ASSERT_TRUE(ztk_sim::InbandRig::StandInOnLibraryPath(ZTK_SIM_IBMAD_DIR));
    ztk_sim::InbandRig rig(sandbox, std::make_shared<ztk_sim::DeviceModel>(0x0001021e), 0x12,
                           "mkey_enable=yes\nvskey_enable=yes\n");
    // The key files are written after the rig but before CreateDevice. The node demands both keys
    // below, so the successful read shows the device picked them up.
    Cache(kCache, kLidFile, "guid2mkey", "0x02a0b10300a1b2c3 0x1122334455667788\n");
    sandbox.WriteFile(std::string(kCache) + "/guid2vskey", "0x02a0b10300a1b2c3 0x0102030405060708\n");
    rig.node->requiredMKey = 0x1122334455667788;
    rig.node->requiredVsKey = 0x0102030405060708;

    auto device = ztk_core::CreateDevice("lid-0x12");
    ASSERT_NE(device, nullptr);
    uint32_t word = 0;
    EXPECT_EQ(device->Read(0xF0014, 4, &word), 4) << "the vendor key opens the device";
    auto records = rig.node->Records();
    // Bytes 24 to 31 of the last sent MAD must be the VS key 0x0102030405060708 as the bytes 1 to
    // 8.
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(std::vector<uint8_t>(records.back().sent.begin() + 24, records.back().sent.begin() + 32),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

    // A second device is made after the node stops answering GMP config space.
    rig.node->answersGmpConfigSpace = false;
    device = ztk_core::CreateDevice("lid-0x12");
    uint8_t smp[64] = {};
    // The dynamic_cast checks that CreateDevice returned an in-band device before SendSmpMad is
    // called on it.
    auto* inband = dynamic_cast<ztk_core::InbandMadDevice*>(device.get());
    ASSERT_NE(inband, nullptr);
    EXPECT_EQ(inband->SendSmpMad(smp, 0xFF53, 0, 1), 0) << "the M_Key opens the device to SMPs";
    // The node records the key of the last SMP, which must be the cached M_Key.
    EXPECT_EQ(rig.node->Records().back().key, 0x1122334455667788u);
}

}  // namespace
