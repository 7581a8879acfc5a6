// Devices the core framework serves, reached through the handle's
// ztk_core::Device, and the handle's device-information object.

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "tests/sim/SimulatedMachine.h"
#include "tests/sim/mad/InbandRig.h"

#include "tests/sim/firmware/SimulatedFirmware.h"
#include "ztk_core/device/DeviceWrapper.h"
#include "ztk_core/device/device_info/wrapper/DeviceInfoWrapper.h"
#include "zqcr/tests/test_device/SimulatedFrameworkDevice.h"
#include "zqcr/transports/access_methods.h"
#include "tools_layouts/zqcr_error_codes.h"
#include "zqcr/zqcr.h"
#include "zqcr/zqcr_internal.h"

namespace {

using ztk_sim::DeviceModel;
using zqcr_test::FrameworkDevice;

// Each test starts from a reset FrameworkDevice state and a fresh device model whose CR words are
// known, so reads can be checked against computed values.
class FrameworkDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // FrameworkDevice() hands back shared state that outlives a test, so it is reset first;
        // otherwise counters such as instances and reads, and flags such as described, would carry
        // over from the test before.
        FrameworkDevice() = {};
        // The tests expect read_device_id on this model to give 0x21e, the low part of the value
        // given here.
        FrameworkDevice().device = std::make_shared<DeviceModel>(0x0001021e);
        for (uint32_t i = 0; i < 200; ++i) {
            // Word k of space 2 from 0x1000 holds 0xb0000000 + k. For example, 0x1004 reads
            // 0xb0000001 and 0x100c reads 0xb0000003. The 200 words reach 0x131c, past the
            // 125-word in-band block read.
            FrameworkDevice().device->Poke(2, 0x1000 + 4 * i, 0xb0000000 + i);
        }
        // Gives the test its own empty /etc/ztk, so configuration or plug-ins found there
        // elsewhere are not seen.
        sandbox.Tmpfs("/etc/ztk");
    }
    // A handle left open keeps instances above zero and fails here, so every test must close what
    // it opens.
    void TearDown() override { EXPECT_EQ(FrameworkDevice().instances, 0) << "the close destroys the device"; }

    // The sandbox lives as long as the fixture, so its mounts cover the whole test, including
    // TearDown.
    ztk_test::MountSandbox sandbox;
};

TEST_F(FrameworkDeviceTest, SwitchOsDevice)
{
    mfile* mf = mdev_open("dstxsw-1");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, ACCESS_SWITCH_OS);
    EXPECT_EQ(mf->kind, KIND_SWITCH_OS);
    EXPECT_EQ(mf->hw_dev_id, 0) << "the open of a framework device reads no id";
    // With hw_dev_id left at 0, read_device_id has to ask the device, and the model answers 0x21e.
    uint32_t id = 0;
    EXPECT_EQ(read_device_id(mf, &id), 4);
    EXPECT_EQ(id, 0x21eu);
    // One open handle counts as one device instance; the close below brings it back to zero for
    // TearDown.
    EXPECT_EQ(FrameworkDevice().instances, 1);
    uint32_t value = 0;
    EXPECT_EQ(mread4(mf, 0x1004, &value), 4);
    EXPECT_EQ(value, 0xb0000001u);
    EXPECT_EQ(mwrite4(mf, 0x2000, 0x55), 4);
    EXPECT_EQ(FrameworkDevice().device->Peek(2, 0x2000), 0x55u);
    std::array<uint32_t, 3> words{};
    // 12 bytes are three words from 0x1000, so words[2] is word 2, 0xb0000002.
    EXPECT_EQ(mread4_block(mf, 0x1000, words.data(), 12), 12);
    EXPECT_EQ(words[2], 0xb0000002u);
    EXPECT_EQ(mdev_close(mf), 0);
}

TEST_F(FrameworkDeviceTest, GpuReportsItsFamilyIdAndRefusesWrites)
{
    mfile* mf = mdev_open("/dev/dvk/varel12545_03.0.00_gpu0");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, ACCESS_GPU_RM);
    EXPECT_EQ(mf->kind, KIND_GPU);
    // The open records 0x2900 for this name, and read_device_id gives that stored value back
    // without a device read.
    EXPECT_EQ(mf->hw_dev_id, 0x2900u) << "the open stores the id its read would give";
    // Reads are counted before the id request, so an unchanged count proves that no CR access
    // served it.
    int reads = FrameworkDevice().reads;
    uint32_t id = 0;
    EXPECT_EQ(read_device_id(mf, &id), 4);
    EXPECT_EQ(id, 0x2900u);
    EXPECT_EQ(FrameworkDevice().reads, reads) << "no CR access for the id";
    uint32_t value = 0;
    EXPECT_EQ(mread4(mf, 0x1008, &value), 4);
    EXPECT_EQ(value, 0xb0000002u);
    // Single-word writes report -1 and block writes report 0 bytes, while both kinds of read
    // succeed, so this device is read-only through the handle.
    EXPECT_EQ(mwrite4(mf, 0x1008, 1), -1);
    std::array<uint32_t, 2> words{};
    EXPECT_EQ(mread4_block(mf, 0x1000, words.data(), 8), 8);
    EXPECT_EQ(mwrite4_block(mf, 0x1000, words.data(), 8), 0);
    mdev_close(mf);
}

TEST_F(FrameworkDeviceTest, I2cDevMaster)
{
    // The handle takes the program's default secondary at open. It is reset to -1 right after, so
    // later opens in this process do not inherit 0x50.
    mdev_set_default_i2c_secondary(0x50);
    mfile* mf = mdev_open("dev-i2c-3");
    mdev_set_default_i2c_secondary(-1);
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, ACCESS_I2C);
    EXPECT_EQ(mf->i2c_secondary, 0x50);
    uint32_t value = 0;
    EXPECT_EQ(mread4(mf, 0x100c, &value), 4);
    EXPECT_EQ(value, 0xb0000003u) << "big-endian on the wire";
    EXPECT_EQ(FrameworkDevice().secondary, 0x50);
    // The device sees 4-byte register addresses at secondary 0x50 for the word read just made.
    EXPECT_EQ(FrameworkDevice().addressWidth, 4);
    EXPECT_EQ(mwrite4(mf, 0x2000, 0x11223344), 4);
    EXPECT_EQ(FrameworkDevice().device->Peek(2, 0x2000), 0x11223344u);
    EXPECT_EQ(mdev_block_chunk_size(mf), 32);
    // Blocks go through the I2C block transfers at the handle's secondary.
    std::array<uint32_t, 4> words{};
    // 16 bytes fit inside one 32-byte chunk, so the four words arrive in one block transfer.
    EXPECT_EQ(mread4_block(mf, 0x1000, words.data(), 16), 16);
    EXPECT_EQ(words, (std::array<uint32_t, 4>{0xb0000000, 0xb0000001, 0xb0000002, 0xb0000003}));
    mdev_close(mf);
}

TEST_F(FrameworkDeviceTest, I2cTargetDescribedByADeviceFile)
{
    // These fields make the model answer as a target that a device file describes, with its own id
    // and secondary, instead of being probed.
    FrameworkDevice().described = true;
    FrameworkDevice().describedHwId = 0x20282;
    FrameworkDevice().describedSecondary = 0x52;
    mfile* mf = mdev_open("zqusb-1");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, ACCESS_USB_I2C_TARGET);
    // The described id 0x20282 splits into hw_dev_id 0x282 (the low 16 bits) and hw_rev 2 (the
    // bits above them).
    EXPECT_EQ(mf->hw_dev_id, 0x282);
    EXPECT_EQ(mf->hw_rev, 2);
    EXPECT_EQ(mf->i2c_secondary, 0x52);
    uint32_t value = 0;
    EXPECT_EQ(mread4(mf, 0x1010, &value), 4);
    EXPECT_EQ(value, 0xb0000004u);
    EXPECT_EQ(mwrite4(mf, 0x2000, 0x99), 4);
    EXPECT_EQ(FrameworkDevice().device->Peek(2, 0x2000), 0x99u);
    mdev_close(mf);
}

TEST_F(FrameworkDeviceTest, UsbMastersChooseTheirSecondary)
{
    // The device (0x21e) answers its id at 0x48 and, being of the 0x47
    // list, at 0x47 too; a program's default secondary is taken unread.
    for (const char* name : {"zqusb-1", "upb-2"}) {
        mfile* mf = mdev_open(name);
        ASSERT_NE(mf, nullptr) << name << ": " << strerror(errno);
        EXPECT_EQ(mf->i2c_secondary, 0x47) << name;
        EXPECT_EQ(FrameworkDevice().secondary, 0x47) << name;
        mdev_close(mf);
        // The second open of the same name takes the default 0x50 without reading; resetting it to
        // -1 keeps it out of the next loop pass and the next tests.
        mdev_set_default_i2c_secondary(0x50);
        mf = mdev_open(name);
        mdev_set_default_i2c_secondary(-1);
        ASSERT_NE(mf, nullptr) << name;
        EXPECT_EQ(mf->i2c_secondary, 0x50) << name;
        EXPECT_EQ(FrameworkDevice().secondary, 0x50) << name;
        mdev_close(mf);
    }
}

// A gearbox on a USB adapter's or i2c-dev master's bus is reached at the
// address of its lane or manager, not at the one the master's probe finds.
TEST_F(FrameworkDeviceTest, GearboxBehindAnI2cMaster)
{
    struct Case {
        const char* name;
        uint32_t accessType;
        uint8_t secondary;
        int blockSize;
    };
    // Lane 2 is expected at 0x48 and the manager at 0x33 on either master; the chunk size follows
    // the master, 256 on the USB adapter and 64 on i2c-dev.
    for (Case c : {Case{"/dev/dvk/zqusb-1_gbox_ln2", ACCESS_USB_ADAPTER, 0x48, 256},
                   Case{"/dev/dvk/zqusb-1_gbox_mngr", ACCESS_USB_ADAPTER, 0x33, 256},
                   Case{"/dev/dvk/dev-i2c-3_gbox_mngr", ACCESS_I2C, 0x33, 64}}) {
        SCOPED_TRACE(c.name);
        mfile* mf = mdev_open(c.name);
        ASSERT_NE(mf, nullptr) << strerror(errno);
        EXPECT_EQ(mf->access_type, c.accessType);
        EXPECT_EQ(mf->i2c_secondary, c.secondary);
        EXPECT_EQ(mf->i2c_addr_width, 1u) << "4-byte register addresses";
        EXPECT_EQ(mdev_block_chunk_size(mf), c.blockSize);
        uint32_t value = 0;
        EXPECT_EQ(mread4(mf, 0x1004, &value), 4);
        EXPECT_EQ(value, 0xb0000001u);
        // The device model saw the read at the lane or manager address, not only the handle's
        // field.
        EXPECT_EQ(FrameworkDevice().secondary, c.secondary);
        mdev_close(mf);
    }
}

// A gearbox lane behind a USB adapter takes its registers as raw frames
// through its own ICMD mailbox: no TLVs, the id and method behind the image.
TEST_F(FrameworkDeviceTest, GearboxRegistersAsRawFramesBehindAUsbAdapter)
{
    // The model is replaced before the firmware is built on it and before the open, so both the
    // handle and the firmware use the 0x252 device.
    FrameworkDevice().device = std::make_shared<DeviceModel>(0x252);
    ztk_sim::SimulatedFirmware firmware(FrameworkDevice().device);
    ASSERT_TRUE(firmware.HasIcmd());
    // The register table is answered through the ICMD mailbox as raw frames, with no TLV wrapping.
    firmware.registers().ServeRawFrames(firmware.icmd());
    firmware.registers().SetRegister(0x5001, {1, 2, 3, 4, 5, 6, 7, 8});
    mfile* mf = mdev_open("/dev/dvk/zqusb-1_gbox_ln2");
    ASSERT_NE(mf, nullptr) << strerror(errno);

    std::vector<uint8_t> image(8);
    int status = -1;
    // Method 1 fetches the 8-byte image and method 2 below stores one; both return 0 with status 0
    // on success.
    EXPECT_EQ(maccess_reg(mf, 0x5001, 1, image.data(), 8, 8, 8, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(image, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    std::vector<uint8_t> set = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(maccess_reg(mf, 0x5001, 2, set.data(), 8, 8, 8, &status), 0);
    EXPECT_EQ(firmware.registers().Register(0x5001), (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
    // The status word of the answer is the register status.
    firmware.registers().InjectStatus(0x5001, 7);
    // The injected register status 7 comes back as ME_REG_ACCESS_BAD_PARAMETER, and the raw 7 is
    // also placed in status.
    EXPECT_EQ(maccess_reg(mf, 0x5001, 1, image.data(), 8, 8, 8, &status), ME_REG_ACCESS_BAD_PARAMETER);
    EXPECT_EQ(status, 7);
    auto accesses = firmware.registers().Accesses();
    ASSERT_FALSE(accesses.empty());
    EXPECT_EQ(accesses.back().imageBytes, 8u) << "the image and the trailer, nothing framed around them";
    // An image that does not fit the mailbox with its trailer.
    std::vector<uint8_t> large(1022);
    // 1022 image bytes with the trailer exceed the mailbox; the raw send reports
    // ME_ICMD_SIZE_EXCEEDS_LIMIT.
    EXPECT_EQ(mreg_send_raw(mf, 0x5001, 1, large.data(), 1022, 8, 8, &status), ME_ICMD_SIZE_EXCEEDS_LIMIT);
    mdev_close(mf);
}

TEST_F(FrameworkDeviceTest, ChipBehindAUsbAdapter)
{
    setenv("QCABLES_PATH", "/nonexistent/qcables.so", 1);
    // With QCABLES_PATH pointing at no file, the cable-chip open fails and returns nullptr.
    EXPECT_EQ(mdev_open_masked("zqusb-1_lx2", ACCESS_CABLE_CHIP), nullptr) << "no cables plug-in";
    setenv("QCABLES_PATH", STAND_IN_QCABLES, 1);
    mfile* mf = mdev_open_masked("zqusb-1_lx2", ACCESS_CABLE_CHIP);
    // The path is unset right after the open, so no later open in the process picks up the
    // plug-in.
    unsetenv("QCABLES_PATH");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, ACCESS_CABLE_CHIP);
    EXPECT_EQ(mf->i2c_secondary, 0x48);
    EXPECT_EQ(mf->i2c_gw.gw_addr, 10u);
    // The "_lx2" suffix is dropped and the adapter's device path kept, with gw_addr 10 and
    // secondary 0x48.
    EXPECT_STREQ(mf->dev_name, "/dev/dvk/zqusb-1");
    EXPECT_EQ(mdev_close(mf), 0);
}

TEST_F(FrameworkDeviceTest, SecondaryScanByAccessType)
{
    // Two extra I2C targets give the adapter scan something beyond the device itself to find.
    FrameworkDevice().device->I2c().AddTarget(0x50, {0});
    FrameworkDevice().device->I2c().AddTarget(0x58, {0});
    // One entry per 7-bit address, 0 to 127. marked() returns the addresses whose entry is nonzero
    // after a scan.
    std::array<uint8_t, 128> present{};
    auto marked = [&present] {
        std::vector<int> secondaries;
        for (int secondary = 0; secondary < 128; ++secondary) {
            if (present[secondary]) {
                secondaries.push_back(secondary);
            }
        }
        return secondaries;
    };

    // A chip behind a USB adapter: the adapter's own scan.
    setenv("QCABLES_PATH", STAND_IN_QCABLES, 1);
    mfile* mf = mdev_open_masked("zqusb-1_lx2", ACCESS_CABLE_CHIP);
    unsetenv("QCABLES_PATH");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    // Every entry starts at 1, so a result of only 0x50 and 0x58 shows that the scan also clears
    // addresses it did not find.
    present.fill(1);
    EXPECT_EQ(mdev_scan_i2c_secondaries(mf, present.data()), 0);
    EXPECT_EQ(marked(), (std::vector<int>{0x50, 0x58}));
    mdev_close(mf);

    // A target a device file describes: itself only.
    FrameworkDevice().described = true;
    FrameworkDevice().describedHwId = 0x282;
    FrameworkDevice().describedSecondary = 0x52;
    mf = mdev_open("zqusb-1");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    // present is not refilled here; {0x52} alone shows that this scan also rewrites every entry,
    // leaving only the described secondary.
    EXPECT_EQ(mdev_scan_i2c_secondaries(mf, present.data()), 0);
    EXPECT_EQ(marked(), std::vector<int>{0x52});
    mdev_close(mf);

    // An i2c-dev master is probed address by address, outside the reserved
    // ones; this device answers at every address.
    mdev_set_default_i2c_secondary(0x50);
    mf = mdev_open("dev-i2c-3");
    mdev_set_default_i2c_secondary(-1);
    ASSERT_NE(mf, nullptr);
    EXPECT_EQ(mdev_scan_i2c_secondaries(mf, present.data()), 0);
    // The expected set is every address from 0x08 to 0x77, that is 0x78 - 0x08 = 112 entries,
    // skipping both reserved ends.
    std::vector<int> unreserved(0x78 - 0x08);
    std::iota(unreserved.begin(), unreserved.end(), 0x08);
    EXPECT_EQ(marked(), unreserved);
    // Probing every address leaves the handle's own secondary at 0x50.
    EXPECT_EQ(mf->i2c_secondary, 0x50);
    mdev_close(mf);

    // A switch has no I2C master.
    mf = mdev_open("dstxsw-1");
    ASSERT_NE(mf, nullptr);
    present.fill(1);
    // The switch scan fails with ENOSYS, and the entries filled with 1 come back all zero.
    EXPECT_EQ(mdev_scan_i2c_secondaries(mf, present.data()), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(marked(), std::vector<int>{});
    mdev_close(mf);
}

// In-band names reach the in-band device class, which reaches the device
// through the simulated fabric behind the stand-in MAD library.
class InbandDeviceTest : public FrameworkDeviceTest {
protected:
    void SetUp() override
    {
        FrameworkDeviceTest::SetUp();
        // Without the MAD library on the library path the in-band opens cannot work, so SetUp
        // stops the test here.
        ASSERT_TRUE(ztk_sim::InbandRig::StandInOnLibraryPath(ZTK_SIM_IBMAD_DIR))
            << "run through CTest, or with LD_LIBRARY_PATH=" ZTK_SIM_IBMAD_DIR;
        rig = std::make_unique<ztk_sim::InbandRig>(sandbox, FrameworkDevice().device);
        // The device's node answers at lid 0x10, the address the "lid-0x10,1" name opens.
        rig->fabric.AddLid(0x10, rig->node);
        // CA name "1" matches the ",1" suffix that InbandOpenOfTheUserLevelOpen expects as the
        // port's caName.
        rig->fabric.caNames.insert("1");
    }
    void TearDown() override
    {
        FrameworkDeviceTest::TearDown();
        // Runs after the base TearDown, so both the device instance and the MAD port must be gone
        // after every close.
        EXPECT_EQ(rig->fabric.OpenPorts(), 0) << "the close closes the MAD port";
    }

    std::unique_ptr<ztk_sim::InbandRig> rig;
};

TEST_F(InbandDeviceTest, OpenByName)
{
    mfile* mf = mdev_open("lid-5");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, ACCESS_INBAND);
    EXPECT_EQ(mf->kind, KIND_INBAND);
    EXPECT_EQ(mf->hw_dev_id, 0x21e);
    // 500 bytes exceed two chunks of 224, so the block read below has to be split into several
    // MADs.
    EXPECT_EQ(mdev_block_chunk_size(mf), 224);
    std::array<uint32_t, 125> words{};
    EXPECT_EQ(mread4_block(mf, 0x1000, words.data(), 500), 500);
    // Word 124 is 0xb0000000 + 124 = 0xb000007c, the last of the 125 words.
    EXPECT_EQ(words[124], 0xb0000000u + 124);
    EXPECT_EQ(rig->fabric.OpenPorts(), 1);

    // Pieces that end inside a word move only their own bytes.
    std::array<uint8_t, 6> bytes{};
    EXPECT_EQ(mread4_block(mf, 0x1000, bytes.data(), 6), 6);
    // bytes[4] is the first byte of word 1, 0xb0000001, read here as 0x01.
    EXPECT_EQ(bytes[4], 0x01);
    const uint8_t written[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(mwrite4_block(mf, 0x1100, written, 6), 6);
    // The first four bytes fill word 0x1100 whole: bytes 1, 2, 3, 4 read back as 0x04030201.
    EXPECT_EQ(FrameworkDevice().device->Peek(2, 0x1100), 0x04030201u);
    // Word 0x1104 is word 65, 0xb0000041; only bytes 5 and 6 replace its low two bytes, giving
    // 0xb0000605.
    EXPECT_EQ(FrameworkDevice().device->Peek(2, 0x1104), 0xb0000605u) << "the word's other bytes stay";
    mdev_close(mf);
}

// Every in-band name form opens the device behind its address.
TEST_F(InbandDeviceTest, EveryNameForm)
{
    // The directed route 0,2,7 leads to the same node, for the ibdr names.
    rig->fabric.AddRoute("0,2,7", rig->node);
    const struct {
        const char* name;
        uint32_t kind;
    } cases[] = {
        {"lid-5", KIND_INBAND},
        {"lid-0x10,1", KIND_INBAND},
        {"/dev/dvk/iblid-5", KIND_INBAND},
        {"tql-5", KIND_INBAND_LINK},
        {"ibdr-0.2.7", KIND_INBAND},
        {"ibdr-0.2.7,dev0,1", KIND_INBAND},
    };
    for (const auto& c : cases) {
        mfile* mf = mdev_open(c.name);
        ASSERT_NE(mf, nullptr) << c.name << ": " << strerror(errno);
        EXPECT_EQ(mf->access_type, ACCESS_INBAND) << c.name;
        EXPECT_EQ(mf->kind, c.kind) << c.name;
        EXPECT_EQ(mf->hw_dev_id, 0x21e) << c.name;
        uint32_t value = 0;
        EXPECT_EQ(mread4(mf, 0x1004, &value), 4) << c.name;
        EXPECT_EQ(value, 0xb0000001u) << c.name;
        mdev_close(mf);
    }
    // The last name ends in ",1", and the fabric recorded port 1 for its open.
    EXPECT_EQ(rig->fabric.Ports().back().portNumber, 1);
}

// The user-level open takes in-band names too; its close destroys the
// device object.
TEST_F(InbandDeviceTest, NameThroughTheUserLevelOpen)
{
    mfile* mf = mdev_open_pci("lid-5", 0);
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, ACCESS_INBAND);
    // Through mdev_open_pci the kind carries KIND_PCI as well as KIND_INBAND, and the handle gets
    // a methods table.
    EXPECT_EQ(mf->kind, KIND_PCI | KIND_INBAND);
    ASSERT_NE(mf->methods, nullptr);
    EXPECT_EQ(rig->fabric.OpenPorts(), 1);
    uint32_t value = 0;
    EXPECT_EQ(mread4(mf, 0x1004, &value), 4);
    EXPECT_EQ(value, 0xb0000001u);
    EXPECT_EQ(mdev_close(mf), 0);
}

TEST_F(InbandDeviceTest, InbandOpenOfTheUserLevelOpen)
{
    // A bare handle from NewHandle, with inband_open called directly on it instead of through
    // mdev_open.
    mfile* mf = zqcr::NewHandle();
    ASSERT_EQ(zqcr::inband_open(mf, "lid-0x10,1"), 0);
    EXPECT_EQ(mf->access_type, ACCESS_INBAND);
    EXPECT_EQ(mf->kind, KIND_INBAND);
    EXPECT_EQ(rig->fabric.Ports().back().caName, "1");
    uint32_t value = 0;
    EXPECT_EQ(mread4(mf, 0x1004, &value), 4);
    EXPECT_EQ(value, 0xb0000001u);
    EXPECT_EQ(mdev_close(mf), 0);

    for (const char* name : {"zq4123_pciconf0", "lid-x", "/dev/dvk/invalid-5"}) {
        mf = zqcr::NewHandle();
        // errno is cleared first, so EINVAL can only come from this call.
        errno = 0;
        EXPECT_EQ(zqcr::inband_open(mf, name), -1) << name;
        EXPECT_EQ(errno, EINVAL) << name;
        // A rejected name leaves no device on the handle, and mdev_close still has to be called on
        // it.
        EXPECT_EQ(mf->device, nullptr) << name;
        mdev_close(mf);
    }
}

TEST_F(FrameworkDeviceTest, MailboxAndJtag)
{
    mfile* mf = mdev_open("/ztk_vorla_com");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, ACCESS_MAILBOX_FILE);
    std::array<uint32_t, 2> words{};
    EXPECT_EQ(mread4_block(mf, 0x1000, words.data(), 8), 8);
    EXPECT_EQ(words[1], 0xb0000001u);
    mdev_close(mf);

    mf = mdev_open("tqjtag0");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, ACCESS_JTAG);
    // errno is cleared so that EPERM shows the JTAG handle itself refused the block read.
    errno = 0;
    EXPECT_EQ(mread4_block(mf, 0x1000, words.data(), 8), 0) << "no block transfers";
    EXPECT_EQ(errno, EPERM);
    mdev_close(mf);
}

TEST(DeviceInfoTest, EachHandleKeepsTheObjectOfItsId)
{
    ztk_sim::SimulatedMachine machine;
    machine.AddAdapter({0, 3, 0, 0}, 0x25c); // the RMA id of 0x25b
    machine.Start();
    mfile* mf = mdev_open("/dev/dvk/zq4123_pciconf0");
    ASSERT_NE(mf, nullptr);
    ASSERT_NE(mdev_get_device_info(mf), nullptr);
    // The machine's adapter has an RMA id, yet the info object describes its normal id 0x25b.
    EXPECT_EQ(get_device_hw_id(mdev_get_device_info(mf)), 0x25b) << "an RMA device is described by its normal id";
    EXPECT_EQ(mdev_update_device_info_for_id(mf, 0x224), 0);
    EXPECT_EQ(get_device_hw_id(mdev_get_device_info(mf)), 0x224);
    // Asked for the handle's own id, the entry of another device gives way.
    mf->hw_dev_id = 0x21e;
    EXPECT_EQ(mdev_update_device_info_for_id(mf, 0x21e), 0);
    EXPECT_EQ(get_device_hw_id(mdev_get_device_info(mf)), 0x21e);
    EXPECT_EQ(mdev_update_device_info_for_id(mf, 0x21f), 0) << "an RMA id asks for its normal one";
    EXPECT_EQ(get_device_hw_id(mdev_get_device_info(mf)), 0x21e);
    // An id with no entry returns -1 and leaves the handle with no info object at all.
    EXPECT_EQ(mdev_update_device_info_for_id(mf, 0x9999), -1);
    EXPECT_EQ(mdev_get_device_info(mf), nullptr);
    mf->hw_dev_id = 0x21e;
    mf->rma = 0;
    // With rma 0, the plain update takes hw_dev_id 0x21e as it stands.
    EXPECT_EQ(mdev_update_device_info(mf), 0);
    EXPECT_EQ(get_device_hw_id(mdev_get_device_info(mf)), 0x21e);
    EXPECT_EQ(mdev_get_device_info(nullptr), nullptr);
    EXPECT_EQ(init_device_info(nullptr), -1);
    mdev_close(mf);
}

TEST(DeviceInfoTest, RefreshForAnIdKeepsOnlyTheObjectOfThatId)
{
    ztk_sim::SimulatedMachine machine;
    machine.AddAdapter({0, 3, 0, 0}, 0x21e);
    machine.Start();
    mfile* mf = mdev_open("/dev/dvk/zq4123_pciconf0");
    ASSERT_NE(mf, nullptr);
    void* own = mdev_get_device_info(mf);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(mdev_update_device_info_for_id(mf, 0x21e), 0);
    // Asking again for the id already held keeps the same object, not a rebuilt copy.
    EXPECT_EQ(mdev_get_device_info(mf), own) << "the same id keeps the object";
    EXPECT_EQ(mdev_update_device_info_for_id(mf, 0x219), 0);
    // 0x219 is an RMA id, and its object is that of 0x218.
    EXPECT_EQ(get_device_hw_id(mdev_get_device_info(mf)), 0x218) << "an RMA id is described by its family";
    EXPECT_EQ(mdev_update_device_info_for_id(mf, 0x21e), 0);
    EXPECT_EQ(get_device_hw_id(mdev_get_device_info(mf)), 0x21e)
        << "the handle's own id, after another id's object, is described by its own";

    // With ZTK_DEBUG set, the failures below print their errors to stderr, where they are
    // captured.
    setenv("ZTK_DEBUG", "1", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(mdev_update_device_info_for_id(mf, 0x9999), -1);
    EXPECT_EQ(mdev_update_device_info_for_id(nullptr, 0x21e), -1);
    EXPECT_EQ(mdev_get_device_info(nullptr), nullptr);
    std::string printed = testing::internal::GetCapturedStderr();
    // The variable is unset after the capture, so later tests do not print these messages.
    unsetenv("ZTK_DEBUG");
    EXPECT_NE(printed.find("-E- Failed to create/update device_info object.\n"), std::string::npos);
    EXPECT_NE(printed.find("-E- Failed to create device_info object: mfile is NULL.\n"), std::string::npos);
    EXPECT_NE(printed.find("-E- Failed to get device_info from mfile.\n"), std::string::npos);
    mdev_close(mf);
}

}  // namespace
