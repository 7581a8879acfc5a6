// The tracer and identity registers of the trace support, against the
// simulated firmware (and a switch-OS device object for MGIR's limit).

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "resource_dump/tracer_reg_access.h"
#include "tools_layouts/zqcr_error_codes.h"
#include "zqcr/tests/RegisterTestSupport.h"
#include "zqcr/tests/test_device/SimulatedFrameworkDevice.h"
#include "zqcr/zqcr.h"

namespace {

// No members of its own; mf and registers(), the simulated firmware's register table, come from
// the base, and each test adds the registers it touches before accessing them.
class TracerRegAccessTest : public zqcr_test::AdapterWithFirmwareTest {};

// Gives every access function the same signature, int(mfile*, int), so the table below can hold
// them side by side; each call gets a fresh zeroed record of the register's own layout type.
template <typename Record, int (*Access)(mfile*, int, Record*)>
int Call(mfile* mf, int method)
{
    Record record{};
    return Access(mf, method, &record);
}

// For each register, GET and SET must reach it with its id, method and full image size; methods 0
// and 3 must be refused without touching the device; and a status injected by the firmware must
// come back as the firmware-internal error.
TEST_F(TracerRegAccessTest, EachFunctionReachesItsRegisterWithItsSize)
{
    // One row per access function: the register id and the image size in bytes that the function
    // is expected to send.
    const struct {
        const char* name;
        uint16_t id;
        uint32_t size;
        int (*call)(mfile*, int);
    } cases[] = {
        {"mteim", 0x9118, 48, Call<reg_access_hca_mteim_reg_ext, reg_access_mteim>},
        {"mtie", 0x911b, 48, Call<reg_access_hca_mtie_ext, reg_access_mtie>},
        {"mtdc", 0x911d, 32, Call<reg_access_hca_mtdc_ext, reg_access_mtdc>},
        {"resource dump", 0xc000, 256, Call<reg_access_hca_resource_dump_ext, reg_access_resource_dump>},
        {"mord", 0x9153, 256, Call<reg_access_hca_resource_dump_ext, reg_access_mord>},
        {"mgir", 0x9020, 160, Call<reg_access_hca_mgir_ext, reg_access_mgir>},
        {"mcam", 0x907f, 72, Call<reg_access_hca_mcam_reg_ext, reg_access_mcam>},
        {"mtrc_cap", 0x9040, 132, Call<reg_access_hca_mtrc_cap_reg_ext, reg_access_mtrc_cap>},
        {"mtrc_conf", 0x9041, 128, Call<reg_access_hca_mtrc_conf_reg_ext, reg_access_mtrc_conf>},
        {"mtrc_ctrl", 0x9043, 64, Call<reg_access_hca_mtrc_ctrl_reg_ext, reg_access_mtrc_ctrl>},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each register is added before its first access, so the simulated firmware can answer it.
        registers().AddRegister(c.id, c.size);
        for (int method : {1, 2}) {
            ASSERT_EQ(c.call(mf, method), ME_SUCCESS);
            // The last recorded access is the one the call above has just made.
            auto access = registers().Accesses().back();
            EXPECT_EQ(access.registerId, c.id);
            EXPECT_EQ(access.method, method);
            EXPECT_EQ(access.imageBytes, c.size);
        }
        // Taken before the bad methods, so the check below shows that they sent nothing.
        const size_t accesses = registers().Accesses().size();
        EXPECT_EQ(c.call(mf, 0), ME_REG_ACCESS_BAD_METHOD);
        EXPECT_EQ(c.call(mf, 3), ME_REG_ACCESS_BAD_METHOD);
        EXPECT_EQ(registers().Accesses().size(), accesses);
        registers().InjectStatus(c.id, 0x70);
        // Only the SET is tried after the injection; the injected status stays on this register
        // id.
        EXPECT_EQ(c.call(mf, 2), ME_REG_ACCESS_FW_INTERNAL_ERROR);
    }
}

// Fields narrower than their C types are cut on the way through: trace_status 7 reads back as 3,
// and current_timestamp_52_32 0xffffffff reads back as 0x1fffff, its low 21 bits.
TEST_F(TracerRegAccessTest, FieldsTravelCutToTheirWidths)
{
    registers().AddRegister(0x9043, 64);
    reg_access_hca_mtrc_ctrl_reg_ext control{};
    control.trace_status = 7;
    control.current_timestamp_52_32 = 0xffffffff;
    ASSERT_EQ(reg_access_mtrc_ctrl(mf, 2, &control), ME_SUCCESS);
    reg_access_hca_mtrc_ctrl_reg_ext back{};
    // A fresh record read with GET, so only what the image held can show up in it.
    ASSERT_EQ(reg_access_mtrc_ctrl(mf, 1, &back), ME_SUCCESS);
    EXPECT_EQ(back.trace_status, 3);
    EXPECT_EQ(back.current_timestamp_52_32, 0x1fffffu);

    registers().AddRegister(0x911b, 48);
    reg_access_hca_mtie_ext events{};
    events.source_id_bitmask[2] = 0x01020304;
    ASSERT_EQ(reg_access_mtie(mf, 2, &events), ME_SUCCESS);
    // The raw image shows where an array element lands: element 2 of source_id_bitmask sits at
    // bytes 24 to 27, most significant byte first.
    std::vector<uint8_t> image = registers().Register(0x911b);
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 24, image.begin() + 28), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST_F(TracerRegAccessTest, ResourceDumpRequestIsPrintedFirstWithDumpDebug)
{
    reg_access_hca_resource_dump_ext record{};
    record.segment_type = 0x1234;
    std::string printed;
    {
        // Only whether the variable exists counts, not its value, so an empty value is enough to
        // turn the print on.
        zqcr_test::ScopedEnv debug("DUMP_DEBUG", "");
        testing::internal::CaptureStdout();
        // Method 0 is still refused, yet the request is printed, because the print comes before
        // any check.
        EXPECT_EQ(reg_access_resource_dump(mf, 0, &record), ME_REG_ACCESS_BAD_METHOD);
        printed = testing::internal::GetCapturedStdout();
    }
    // rfind from position 0 is a prefix test: the header must be the very first thing written.
    EXPECT_EQ(printed.rfind("======== reg_access_hca_resource_dump_ext ========\n", 0), 0u);
    EXPECT_NE(printed.find("segment_type         : 0x1234\n"), std::string::npos);

    // Once the variable is gone again, the same call prints nothing.
    testing::internal::CaptureStdout();
    reg_access_resource_dump(mf, 0, &record);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(TracerRegAccessTextTest, StatusTexts)
{
    EXPECT_STREQ(reg_access_status_text(0), "Success");
    EXPECT_STREQ(reg_access_status_text(257), "Bad Reg Access method");
    EXPECT_STREQ(reg_access_status_text(274), "Firmware internal error");
    EXPECT_STREQ(reg_access_status_text(12), "Unsupported device");
    EXPECT_STREQ(reg_access_status_text(2), "Unknown error code");
    // A negative status goes through the unsigned conversion and still gets the unknown-code text.
    EXPECT_STREQ(reg_access_status_text(-1), "Unknown error code");
}

TEST(TracerMgirTest, NullHandle)
{
    reg_access_hca_mgir_ext record{};
    EXPECT_EQ(reg_access_mgir(nullptr, 1, &record), ME_UNSUPPORTED_DEVICE);
    // Method 7 would be refused too, so the same result here shows that the null check comes
    // first.
    EXPECT_EQ(reg_access_mgir(nullptr, 7, &record), ME_UNSUPPORTED_DEVICE) << "before the method";
}

// A switch library that carries 100 bytes: MGIR sends and receives that
// many; the fields behind them keep the request's values.
TEST(TracerMgirTest, SwitchOsHandleSendsNoMoreThanItsLimit)
{
    using zqcr_test::FrameworkDevice;
    ztk_test::MountSandbox sandbox;
    sandbox.Tmpfs("/etc/ztk");
    // The device object is shared by the whole process; it is reset so that nothing set by an
    // earlier test carries over.
    FrameworkDevice() = {};
    FrameworkDevice().device = std::make_shared<ztk_sim::DeviceModel>(0x21e);
    FrameworkDevice().switchOsMaxRegisterSize = 100;
    // A 160-byte MGIR image filled with 0x5a, so any byte that travels is easy to recognise in the
    // record.
    FrameworkDevice().registers[0x9020] = std::vector<uint8_t>(160, 0x5a);
    mfile* mf = mdev_open("dstxsw-1");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    reg_access_hca_mgir_ext record{};
    record.dev_info.dev_branch_tag[0] = 7;
    // With the 100-byte limit, only image bytes 0 to 99 come back: device_id and fw major (byte
    // 33) read 0x5a, while dev_branch_tag at byte 128 keeps the 7 the request held.
    ASSERT_EQ(reg_access_mgir(mf, 1, &record), ME_SUCCESS);
    EXPECT_EQ(record.hw_info.device_id, 0x5a5a);
    EXPECT_EQ(record.fw_info.major, 0x5a) << "byte 33";
    EXPECT_EQ(record.dev_info.dev_branch_tag[0], 7) << "byte 128 did not travel";
    mdev_close(mf);
}

}  // namespace
