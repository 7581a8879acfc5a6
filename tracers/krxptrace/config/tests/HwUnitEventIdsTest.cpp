// The ids of hardware trace units' events under the device's numbering.

#include <gtest/gtest.h>

#include "tracers/krxptrace/config/tests/TracedDevice.h"
#include "tracers/krxptrace/ptrc_base_data.h"

namespace {

using ztk_sim::TracerFirmware;

// Builds the MTEIM record that the cases below resolve names against. The main cores start at id
// 10, the APU traces at 20, tile 1 at 40 and tile 7 at 250. The other tile slots stay zero.
reg_access_hca_mteim_reg_ext Numbering(bool phyUc)
{
    reg_access_hca_mteim_reg_ext record{};
    record.first_main_core_event_id = 10;
    // With the main cores starting at 10 and this count of 4, the cases expect Main_PhyUC at 15,
    // but only when the PhyUC flag is set.
    record.cap_core_main = 4;
    record.is_phy_uc_supported = phyUc ? 1 : 0;
    record.first_dpa_core_event_id = 20;
    record.first_tile_core_event_id[1] = 40;
    // Tile 7 starts at 250, so TILE7_ITRACE5 reaches 255, the last id that fits in 8 bits, and
    // TILE7_ITRACE6 would give 256, which is rejected.
    record.first_tile_core_event_id[7] = 250;
    return record;
}

TEST(HwUnitEventIds, NamesOfUnits)
{
    // Recognised names have a known unit prefix followed by a number, optionally behind a TILEn_
    // prefix. Main_PhyUC is accepted with no number.
    for (const char* name : {"ITRACE3", "APUTRACE0", "TILE2_PhyUC1", "Main_PhyUC", "TILE0_ITRACE1"}) {
        EXPECT_TRUE(isHwUnitEventName(name)) << name;
    }
    // PHYUC differs from PhyUC in case, TRACE1 has no known prefix, and the empty name is refused
    // too.
    for (const char* name : {"SXP_DOORBELL", "PHYUC", "TRACE1", ""}) {
        EXPECT_FALSE(isHwUnitEventName(name)) << name;
    }
}

TEST(HwUnitEventIds, NameToIdUnderTheDevicesNumbering)
{
    struct Case {
        const char* name;
        bool phyUc;
        int status;
        uint32_t id;  // 99: left as it was
        const char* err;
    } cases[] = {
        {"ITRACE3", true, 0, 13, ""},
        {"Main_PhyUC", true, 0, 15, ""},
        {"Main_PhyUC", false, 6, 99, ""},
        {"APUTRACE2", true, 0, 22, ""},
        {"TILE1_ITRACE5", true, 0, 45, ""},
        {"TILE1_PhyUC2", true, 0, 42, ""},
        {"ITRACE 7", true, 0, 17, ""},  // the number may follow blanks
        // Names that give no id: never a read outside the record.
        {"ITRACE", true, 3, 99, "Failed to convert event name to event ID\n"},
        {"ITRACEx", true, 3, 99, "Failed to convert event name to event ID\n"},
        {"ITRACE-1", true, 3, 99, "Failed to convert event name to event ID\n"},
        {"TILE8_ITRACE0", true, 3, 99, "Failed to convert event name to event ID\n"},
        {"TILE-1_ITRACE0", true, 3, 99, "Failed to convert event name to event ID\n"},
        {"TILE1_CORE0", true, 3, 99, "Failed to convert event name to event ID\n"},
        {"TILE1_ITRACE", true, 3, 99, "Failed to convert event name to event ID\n"},
        {"SXP_DOORBELL", true, 3, 99, "Failed to convert event name to event ID\n"},
        // An id beyond the 8 bits an event carries.
        {"ITRACE246", true, 3, 99, "Failed to convert event name to event ID\n"},
        {"ITRACE99999999999999999999", true, 3, 99, "Failed to convert event name to event ID\n"},
        {"TILE7_ITRACE5", true, 0, 255, ""},
        {"TILE7_ITRACE6", true, 3, 99, "Failed to convert event name to event ID\n"},
    };
    // Each case starts id at 99, so a failing conversion shows up as an untouched id. Stderr is
    // captured around each single call, so one case's message cannot be credited to another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t id = 99;
        testing::internal::CaptureStderr();
        EXPECT_EQ(fwEventNameToId(Numbering(c.phyUc), c.name, id), c.status);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(id, c.id);
    }
}

// The numbering read from the device is cached across calls. Resetting it before and after each
// test stops one test's map from answering another's conversions.
class ConvertFwEventTest : public ::testing::Test {
protected:
    void SetUp() override { resetFwEventIdMap(); }
    void TearDown() override { resetFwEventIdMap(); }
};

// The tracer's map puts the main cores at 40 with 2 of them and no PhyUC. ITRACE1 becomes 40 + 1 =
// 41, and Main_PhyUC is refused with status 6 while id keeps 41.
TEST_F(ConvertFwEventTest, NumberingIsReadOncePerProcess)
{
    krxptrace_test::TracedDevice device(0x21e, krxptrace_test::Transport::kKernelModule);
    TracerFirmware::EventIdMap map;
    map.firstMainCoreEventId = 40;
    map.capCoreMain = 2;
    map.phyUcSupported = false;
    device.tracer().SetEventIdMap(map);
    mfile* dev = mdev_open(device.name().c_str());
    ASSERT_NE(dev, nullptr);

    // Without a device nothing is read and the database's id stays.
    uint32_t id = 7;
    EXPECT_EQ(convertFwEvent(nullptr, id, "ITRACE1"), 0);
    EXPECT_EQ(id, 7u);

    EXPECT_EQ(convertFwEvent(dev, id, "ITRACE1"), 0);
    EXPECT_EQ(id, 41u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(convertFwEvent(dev, id, "Main_PhyUC"), 6);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to convert FW event, [0]\n");
    EXPECT_EQ(id, 41u);
    // Two conversions against the device, but only one MTEIM GET reaches the firmware: the second
    // conversion reuses the cached numbering.
    EXPECT_EQ(device.ReadsOf(TracerFirmware::kMteim), 1u);
    mdev_close(dev);
}

// Over the remote transport MTEIM is unanswerable. The first conversion returns 1 and warns on
// stdout. The second returns 0 silently without a new read, and the database id 3 stays in both.
TEST_F(ConvertFwEventTest, UnreadableNumberingWarnsOnceAndKeepsTheDatabasesIds)
{
    krxptrace_test::TracedDevice device(0x21e, krxptrace_test::Transport::kRemote);  // no MTEIM
    mfile* dev = mdev_open(device.name().c_str());
    ASSERT_NE(dev, nullptr);
    uint32_t id = 3;
    testing::internal::CaptureStdout();
    EXPECT_EQ(convertFwEvent(dev, id, "ITRACE1"), 1);
    EXPECT_EQ(convertFwEvent(dev, id, "ITRACE1"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "mteim returned: Register not supported\nWarning: proccess continue with default values\n");
    EXPECT_EQ(id, 3u);
    EXPECT_EQ(device.ReadsOf(TracerFirmware::kMteim), 1u);
    mdev_close(dev);
}

}  // namespace
