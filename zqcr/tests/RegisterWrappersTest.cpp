// The one-call register wrappers of the device-node helper tool, against the
// simulated firmware's register store.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tools_layouts/zqcr_error_codes.h"
#include "zqcr/tests/RegisterTestSupport.h"
#include "zqcr/reg_access/reg_access_wrappers.h"
#include "zqcr/zqcr.h"

namespace {

// Tests the one-call register wrappers against the simulated firmware's register store, on a
// handle that AdapterWithFirmwareTest opens for each test and closes in TearDown. Each test adds a
// register of a given id and size to the store, calls a wrapper with a method, and checks what the
// store recorded. That record is the id, method and image size of the last access, the packed
// bytes, or the absence of any access. One test writes a packed record, inspects the raw image and
// unpacks a fresh record. Another injects a firmware status and checks the record after a refused
// write.
class RegisterWrappersTest : public zqcr_test::AdapterWithFirmwareTest {};

TEST_F(RegisterWrappersTest, EachWrapperReachesItsRegisterWithItsSize)
{
    // Each lambda builds a zero-initialised record of its wrapper's own type, so the loop can call
    // all six wrappers the same way.
    const struct {
        const char* name;
        uint16_t id;
        uint32_t size;
        std::function<int(mfile*, int)> get;
    } cases[] = {
        {"pmaos", 0x5012, 16, [](mfile* m, int method) { reg_access_hca_pmaos_reg_ext r{}; return reg_access_pmaos(m, method, &r); }},
        {"msgi", 0x9021, 128, [](mfile* m, int method) { reg_access_hca_msgi_ext r{}; return reg_access_msgi(m, method, &r); }},
        {"pllp", 0x504a, 24, [](mfile* m, int method) { reg_access_hca_pllp_reg_ext r{}; return reg_access_pllp(m, method, &r); }},
        {"ppcr", 0x504c, 16, [](mfile* m, int method) { reg_access_hca_ppcr_reg_ext r{}; return reg_access_ppcr(m, method, &r); }},
        {"pmlp", 0x5002, 64, [](mfile* m, int method) { reg_access_hca_pmlp_reg_ext r{}; return reg_access_pmlp(m, method, &r); }},
        {"pmdr", 0x503c, 72, [](mfile* m, int method) { reg_access_hca_pmdr_reg_ext r{}; return reg_access_pmdr(m, method, &r); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        registers().AddRegister(c.id, c.size);
        for (int method : {1, 2}) {
            ASSERT_EQ(c.get(mf, method), ME_SUCCESS);
            auto access = registers().Accesses().back();
            EXPECT_EQ(access.registerId, c.id);
            EXPECT_EQ(access.method, method);
            EXPECT_EQ(access.imageBytes, c.size);
        }
        // The count is taken after the two good calls, so the bad-method calls below are measured
        // against it.
        const size_t accesses = registers().Accesses().size();
        for (int method : {0, 3, -1}) {
            EXPECT_EQ(c.get(mf, method), ME_REG_ACCESS_BAD_METHOD);
        }
        EXPECT_EQ(registers().Accesses().size(), accesses) << "a bad method reaches no device";
    }
}

TEST_F(RegisterWrappersTest, RecordRoundTripsThroughTheDevice)
{
    registers().AddRegister(0x5002, 64);
    reg_access_hca_pmlp_reg_ext written{};
    written.width = 4;
    written.local_port = 0x3c;
    written.lane_module_mapping[0].module = 0x21;
    written.lane_module_mapping[7].rx_lane = 5;
    ASSERT_EQ(reg_access_pmlp(mf, 2, &written), ME_SUCCESS);
    // The raw image comes straight from the store, not through the wrapper, so the packing is
    // checked apart from the unpacking further down.
    std::vector<uint8_t> image = registers().Register(0x5002);
    EXPECT_EQ(image[0], 0);
    EXPECT_EQ(image[1], 0x3c) << "local port, dword 0 bits 23..16";
    EXPECT_EQ(image[3], 4);
    EXPECT_EQ(image[7], 0x21) << "module of lane 0, dword 1 bits 7..0";

    reg_access_hca_pmlp_reg_ext read{};
    ASSERT_EQ(reg_access_pmlp(mf, 1, &read), ME_SUCCESS);
    EXPECT_EQ(read.local_port, 0x3c);
    EXPECT_EQ(read.width, 4);
    EXPECT_EQ(read.lane_module_mapping[0].module, 0x21);
    EXPECT_EQ(read.lane_module_mapping[7].rx_lane, 5);
}

// After a failed access the record holds what the image held: its own
// fields, cut to their widths.
TEST_F(RegisterWrappersTest, FailedAccessStillUnpacksTheImage)
{
    registers().AddRegister(0x5012, 16);
    // Status 7 makes the firmware refuse the write. The wrapper still unpacks the image, so
    // admin_status 0x1f returns as 0xf, cut to its field, while module 9 is unchanged.
    registers().InjectStatus(0x5012, 7);
    reg_access_hca_pmaos_reg_ext record{};
    record.admin_status = 0x1f;
    record.module = 9;
    EXPECT_EQ(reg_access_pmaos(mf, 2, &record), ME_REG_ACCESS_BAD_PARAMETER);
    EXPECT_EQ(record.admin_status, 0xf);
    EXPECT_EQ(record.module, 9);
    EXPECT_EQ(registers().Register(0x5012), std::vector<uint8_t>(16)) << "the firmware refused the write";
}

TEST_F(RegisterWrappersTest, NullRecordIsABadParameter)
{
    // The null record is rejected before any access is made, so the store's access list stays
    // empty.
    EXPECT_EQ(reg_access_ppcr(mf, 1, nullptr), ME_BAD_PARAMETER);
    EXPECT_TRUE(registers().Accesses().empty());
}

}  // namespace
