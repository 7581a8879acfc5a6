// Plug-in libraries: where they are looked for, what they must export, and
// cable modules and chips opened through the cables plug-in.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/sim/platform/PlatformBus.h"
#include "zqcr/tests/CablesFixture.h"
#include "zqcr/tests/Resources.h"
#include "zqcr/zqcr.h"
#include "zqcr/zqcr_plugin.h"

namespace {

std::string PluginPath(int index)
{
    char path[512] = {};
    return zqcr_plugin_path(index, path, sizeof(path)) == 0 ? path : "(none)";
}

class PluginPathTest : public ::testing::Test {
protected:
    void Configure(const std::string& text)
    {
        // Called once for each case in ConfiguredDirectory, so each case writes ztk.conf anew.
        sandbox.Tmpfs("/etc/ztk");
        sandbox.WriteFile("/etc/ztk/ztk.conf", text);
    }
    ztk_test::MountSandbox sandbox;
};

TEST_F(PluginPathTest, DefaultsToUsrWithoutConfiguration)
{
    // An empty /etc/ztk means no ztk.conf, so the root falls back to /usr.
    sandbox.Tmpfs("/etc/ztk");
    EXPECT_EQ(PluginPath(ZQCR_PLUGIN_CABLES), "/usr/ztk/zqcr_plugins/qcables.so");
}

TEST_F(PluginPathTest, ConfiguredDirectory)
{
    struct Case {
        const char* config;
        const char* directory;
    } cases[] = {
        {"ztk_lib_location=  /opt/z  \n", "/opt/z"},
        {"ztk_lib_location=/opt/a\nztk_lib_location=/opt/b\n", "/opt/b"},
        {"ztk_lib_location=/opt/a\nztk_lib_location=   \n", "/opt/a"},
        {"# where ztk_lib_location points\nother=/x\n", "/usr"},
        {"ztk_prefix_location=/p\n  my_ztk_lib_location = /opt/c\t\n", "/opt/c"},
    };
    // The cases show the parsing: spaces around the value are trimmed; a later value replaces an
    // earlier one, but a blank later value keeps the earlier one; comment lines and other keys
    // leave /usr; a key ending in ztk_lib_location with spaces around "=" and a trailing tab still
    // counts, while ztk_prefix_location does not.
    for (const auto& c : cases) {
        Configure(c.config);
        EXPECT_EQ(PluginPath(ZQCR_PLUGIN_CABLES), std::string(c.directory) + "/ztk/zqcr_plugins/qcables.so")
            << c.config;
    }
    Configure("ztk_lib_location=/opt/z\n");
    // Each index maps to its own subdirectory and file name under the same configured root.
    EXPECT_EQ(PluginPath(ZQCR_PLUGIN_CABLES_AGAIN), "/opt/z/ztk/zqcr_plugins/qcables.so");
    EXPECT_EQ(PluginPath(ZQCR_PLUGIN_REG_ACCESS), "/opt/z/ztk/python_tools/rreg_access.so");
    EXPECT_EQ(PluginPath(ZQCR_PLUGIN_SSH), "/opt/z/ztk/zqcr_plugins/ssh_utility.so");
    EXPECT_EQ(PluginPath(3), "(none)");
    // "/" plus 490 characters is 491, and "/ztk/zqcr_plugins/qcables.so" adds 28, giving 519, so
    // no path is formed and load_plugin has nothing to load.
    Configure("ztk_lib_location=/" + std::string(490, 'd') + "\n");
    EXPECT_EQ(PluginPath(ZQCR_PLUGIN_CABLES), "(none)") << "a path over 511 characters is not formed";
    EXPECT_EQ(load_plugin(ZQCR_PLUGIN_CABLES), nullptr);
}

TEST_F(PluginPathTest, EnvironmentNamesTheLibraryForEveryIndex)
{
    // QCABLES_PATH overrides the lookup for every index, SSH included, not only for the cables
    // plug-in.
    setenv("QCABLES_PATH", "/opt/x.so", 1);
    EXPECT_EQ(PluginPath(ZQCR_PLUGIN_CABLES), "/opt/x.so");
    EXPECT_EQ(PluginPath(ZQCR_PLUGIN_SSH), "/opt/x.so");
    // 521 characters do not fit the 512-byte buffer; the path is refused rather than cut short.
    setenv("QCABLES_PATH", ("/" + std::string(520, 'x')).c_str(), 1);
    EXPECT_EQ(PluginPath(ZQCR_PLUGIN_CABLES), "(none)") << "never a cut path";
    unsetenv("QCABLES_PATH");
}

TEST_F(PluginPathTest, LoadsEveryFunctionOrNothing)
{
    ztk_test::InstallPlugin(sandbox, sandbox.Tmpfs("/opt/zqcr-test"), STAND_IN_QCABLES, "qcables.so");
    zqcr_plugin* plugin = load_plugin(ZQCR_PLUGIN_CABLES);
    ASSERT_NE(plugin, nullptr);
    // Every slot from QCABLES_OPEN through QCABLES_CDB_MACCESS_REG resolves to a function; slot 16
    // lies outside the table and gives null.
    for (int slot = QCABLES_OPEN; slot <= QCABLES_CDB_MACCESS_REG; ++slot) {
        EXPECT_NE(zqcr_plugin_function(plugin, slot), nullptr) << slot;
    }
    EXPECT_EQ(zqcr_plugin_function(plugin, 16), nullptr);
    EXPECT_EQ(unload_plugin(plugin), 0);
    // unload_plugin returns 1 for a null plug-in, distinct from the 0 of a real unload.
    EXPECT_EQ(unload_plugin(nullptr), 1);

    // A library that lacks one function is not loaded at all.
    std::filesystem::copy_file(STAND_IN_QCABLES_PARTIAL, "/opt/zqcr-test/ztk/zqcr_plugins/qcables.so",
                               std::filesystem::copy_options::overwrite_existing);
    // stderr is captured to check that the message names the first missing function.
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_plugin(ZQCR_PLUGIN_CABLES), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to load the function: qcables_chip_close, error: "),
              std::string::npos);
    setenv("QCABLES_PATH", STAND_IN_QCABLES, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(load_plugin(ZQCR_PLUGIN_REG_ACCESS), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to load the function: reg_access_mddt, error: "),
              std::string::npos);
    setenv("QCABLES_PATH", STAND_IN_REG_ACCESS, 1);
    plugin = load_plugin(ZQCR_PLUGIN_REG_ACCESS);
    ASSERT_NE(plugin, nullptr);
    EXPECT_NE(zqcr_plugin_function(plugin, REG_ACCESS_MDDT), nullptr);
    EXPECT_NE(zqcr_plugin_function(plugin, REG_ACCESS_MGIR), nullptr);
    // The register-access plug-in resolves only its two slots; slot 2 gives null.
    EXPECT_EQ(zqcr_plugin_function(plugin, 2), nullptr);
    unload_plugin(plugin);
    EXPECT_EQ(load_plugin(3), nullptr) << "an index without a library";
    unsetenv("QCABLES_PATH");

    mfile handle{};
    setenv("QCABLES_PATH", STAND_IN_REG_ACCESS, 1);
    // load_reg_access_plugin stores the loaded plug-in on the handle, which is then unloaded by
    // hand.
    load_reg_access_plugin(&handle);
    unsetenv("QCABLES_PATH");
    EXPECT_NE(handle.plugin, nullptr);
    unload_plugin(handle.plugin);
}

// Cable modules and chips behind a PCI function, opened by the plug-in.
class CablesPluginTest : public zqcr_test::CablesPluginFixture {};

TEST_F(CablesPluginTest, DefaultOpenRefusesCables)
{
    int descriptors = zqcr_test::OpenDescriptors();
    errno = 0;
    // A plain open refuses a cable with EPERM, yet the plug-in was opened and closed once, and no
    // descriptor or mapping is left behind.
    EXPECT_EQ(mdev_open("zq4123_pci_cr0_cable_2"), nullptr);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(record->opens, 1);
    EXPECT_EQ(record->closes, 1);
    EXPECT_EQ(zqcr_test::OpenDescriptors(), descriptors);
    EXPECT_EQ(zqcr_test::MappingsOf("/dev/dvk/"), 0);
}

// The cable's file is found whether or not the name holds its directory.
TEST_F(CablesPluginTest, CableNamedByItsFullPath)
{
    mfile* mf = mdev_open_masked("/dev/dvk/zq4123_pci_cr0_cable_2", ACCESS_CABLE);
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, ACCESS_CABLE);
    // dev_name is the name without its "_cable_2" suffix, and the port comes from that suffix.
    EXPECT_STREQ(mf->dev_name, "/dev/dvk/zq4123_pci_cr0");
    EXPECT_EQ(record->port, 2);
    EXPECT_EQ(mdev_close(mf), 0);
    errno = 0;
    // There is no file for cable 3, so the open fails with EINVAL.
    EXPECT_EQ(mdev_open_masked("/dev/dvk/zq4123_pci_cr0_cable_3", ACCESS_CABLE), nullptr) << "no such cable file";
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(CablesPluginTest, CableModule)
{
    int descriptors = zqcr_test::OpenDescriptors();
    mfile* mf = mdev_open_masked("zq4123_pci_cr0_cable_2", ACCESS_CABLE);
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, ACCESS_CABLE);
    EXPECT_EQ(mf->is_cable, 1u);
    EXPECT_EQ(mf->kind, KIND_CABLE);
    EXPECT_EQ(mf->default_i2c_secondary, 0x48);
    EXPECT_STREQ(mf->dev_name, "/dev/dvk/zq4123_pci_cr0");
    EXPECT_EQ(record->port, 2);
    uint32_t value = 0;
    EXPECT_EQ(mread4(mf, 0x10, &value), 4);
    // The module answers 0xc0ffee10 at 0x10; at 0x100 + 4 it answers 0xc0ffef04, checked below.
    EXPECT_EQ(value, 0xc0ffee10u);
    EXPECT_EQ(mwrite4(mf, 0x20, 0x99), 4);
    EXPECT_EQ(record->last_write_value, 0x99u);
    EXPECT_EQ(mdev_block_chunk_size(mf), 48);
    uint32_t words[25] = {};
    record->missing_bytes = 8;
    // 100 bytes go to the plug-in in one call; it leaves 8 undone, so 92 are reported.
    EXPECT_EQ(mread4_block(mf, 0x100, words, 100), 92) << "one call, less what the plug-in left undone";
    EXPECT_EQ(words[1], 0xc0ffef04u);
    EXPECT_EQ(mdev_close(mf), 0);
    EXPECT_EQ(record->closes, 1);
    EXPECT_EQ(zqcr_test::OpenDescriptors(), descriptors);
    EXPECT_EQ(zqcr_test::MappingsOf("/dev/dvk/"), 0);
}

TEST_F(CablesPluginTest, TransceiverChip)
{
    mfile* mf = mdev_open_masked("/dev/dvk/zq4123_pci_cr0_lx2_1", ACCESS_CABLE_CHIP);
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, ACCESS_CABLE_CHIP);
    EXPECT_EQ(record->chip_index, 2);
    EXPECT_EQ(record->chip_sub_index, 1);
    // A chip moves 64 bytes per chunk against the module's 48.
    EXPECT_EQ(mdev_block_chunk_size(mf), 64);
    uint32_t words[40] = {};
    // 160 bytes is 40 words; the last sits at 0x200 + 156 = 0x29c.
    EXPECT_EQ(mread4_block(mf, 0x200, words, 160), 160);
    EXPECT_EQ(words[39], 0xc0ffee00u ^ (0x200 + 156));
    mdev_close(mf);
}

// Chips with ids 0x282 and 0x288 take registers through the plug-in's own
// register call.
TEST_F(CablesPluginTest, ChipRegistersThroughThePlugin)
{
    // A chip id word of 0x282 sends maccess_reg through the plug-in's own register call, as the
    // cdb counters then show.
    record->chip_id_word = 0x282;
    chipRegisters.SetRegister(0x5012, std::vector<uint8_t>(64, 0xcd));
    mfile* mf = mdev_open_masked("/dev/dvk/zq4123_pci_cr0_lx2_1", ACCESS_CABLE_CHIP);
    ASSERT_NE(mf, nullptr) << strerror(errno);
    std::vector<uint8_t> image(64);
    int status = -1;
    EXPECT_EQ(maccess_reg(mf, 0x5012, 1, image.data(), 64, 64, 64, &status), 0);
    EXPECT_EQ(mdev_uses_cdb_reg_access(mf), 1);
    EXPECT_EQ(record->cdb_accesses, 1);
    EXPECT_EQ(record->cdb_register_id, 0x5012);
    EXPECT_EQ(record->cdb_size, 64u);
    EXPECT_EQ(image, std::vector<uint8_t>(64, 0xcd));
    chipRegisters.InjectStatus(0x5012, 0x22);
    // With status 0x22 injected, the write access fails with a non-zero result and still reaches
    // the plug-in with method 2.
    EXPECT_EQ(maccess_reg(mf, 0x5012, 2, image.data(), 64, 64, 64, &status), 270) << "register status 0x22";
    EXPECT_EQ(record->cdb_method, 2);
    mdev_close(mf);
}

TEST_F(CablesPluginTest, WritesReachTheModuleAndTheChip)
{
    mfile* mf = mdev_open_masked("zq4123_pci_cr0_cable_2", ACCESS_CABLE);
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mwrite4(mf, 0x40, 0x11112222), 4);
    uint32_t words[3] = {1, 2, 3};
    EXPECT_EQ(mwrite4_block(mf, 0x80, words, sizeof(words)), 12);
    // Module writes land in the cable model; 0x88 holds the third word of the block written at
    // 0x80.
    EXPECT_EQ(cable->Peek(ztk_sim::DeviceModel::kCrSpace, 0x40), 0x11112222u);
    EXPECT_EQ(cable->Peek(ztk_sim::DeviceModel::kCrSpace, 0x88), 3u);
    mdev_close(mf);

    mf = mdev_open_masked("/dev/dvk/zq4123_pci_cr0_lx2_1", ACCESS_CABLE_CHIP);
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mwrite4(mf, 0x40, 0x33334444), 4);
    EXPECT_EQ(mwrite4_block(mf, 0x80, words, sizeof(words)), 12);
    // Chip writes land in the chip model, separate from the cable's; 0x84 holds the block's second
    // word.
    EXPECT_EQ(chip->Peek(ztk_sim::DeviceModel::kCrSpace, 0x40), 0x33334444u);
    EXPECT_EQ(chip->Peek(ztk_sim::DeviceModel::kCrSpace, 0x84), 2u);
    mdev_close(mf);
}

// Each refusal of the plug-in is the operation's failure.
TEST_F(CablesPluginTest, PluginFaultsFailTheirOperations)
{
    namespace platform = ztk_sim::platform;
    // A refused plug-in open makes the device open fail with EIO.
    platform::InjectFault("qcables_open", 1);
    errno = 0;
    EXPECT_EQ(mdev_open_masked("zq4123_pci_cr0_cable_2", ACCESS_CABLE), nullptr);
    EXPECT_EQ(errno, EIO);
    platform::InjectFault("qcables_chip_open", 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(mdev_open_masked("/dev/dvk/zq4123_pci_cr0_lx2_1", ACCESS_CABLE_CHIP), nullptr);
    // A refused chip open is reported on stdout with the name of the plug-in call.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed to call qcables_chip_open\n");

    mfile* mf = mdev_open_masked("zq4123_pci_cr0_cable_2", ACCESS_CABLE);
    ASSERT_NE(mf, nullptr) << strerror(errno);
    uint32_t word = 0;
    platform::InjectFault("qcables_read4", 5);
    EXPECT_EQ(mread4(mf, 0x10, &word), -1);
    platform::InjectFault("qcables_write4", 5);
    EXPECT_EQ(mwrite4(mf, 0x10, 1), -1);
    uint32_t words[12] = {};
    platform::InjectFault("qcables_write4_block", 16);
    // 48 bytes are written with 16 left undone by the plug-in, so 32 are reported.
    EXPECT_EQ(mwrite4_block(mf, 0x100, words, sizeof(words)), 32) << "less what the plug-in left undone";
    // A module that does not answer at all.
    platform::InjectFault("qcables_read4_block", -1);
    EXPECT_LT(mread4_block(mf, 0x100, words, sizeof(words)), 0);
    mdev_close(mf);

    mf = mdev_open_masked("/dev/dvk/zq4123_pci_cr0_lx2_1", ACCESS_CABLE_CHIP);
    ASSERT_NE(mf, nullptr) << strerror(errno);
    platform::InjectFault("qcables_chip_read4", 5);
    EXPECT_EQ(mread4(mf, 0x10, &word), -1);
    platform::InjectFault("qcables_chip_read4_block", 8);
    // For a chip, 32 bytes with 8 undone count as a failed block, so 0 is returned instead of 24.
    EXPECT_EQ(mread4_block(mf, 0x100, words, 32), 0) << "a chip block is whole or failed";
    mdev_close(mf);
}

TEST_F(CablesPluginTest, MissingPluginFailsTheOpen)
{
    // A plug-in path that does not exist fails the open without leaving a descriptor open.
    setenv("QCABLES_PATH", "/nonexistent/qcables.so", 1);
    int descriptors = zqcr_test::OpenDescriptors();
    EXPECT_EQ(mdev_open_masked("zq4123_pci_cr0_cable_2", ACCESS_CABLE), nullptr);
    EXPECT_EQ(zqcr_test::OpenDescriptors(), descriptors);
}

}  // namespace
