// The simulated firmware tracer, as register packets reach its store.

#include <gtest/gtest.h>

#include <vector>

#include "tests/sim/firmware/MailboxWords.h"
#include "tests/sim/firmware/TlvFirmware.h"
#include "tests/sim/firmware/TracerFirmware.h"

namespace {

using ztk_sim::TlvFirmware;
using ztk_sim::TracerFirmware;
using Owner = TracerFirmware::Owner;

// Method codes written into byte 6 of the Operation TLV.
constexpr uint8_t kGet = 1;
constexpr uint8_t kSet = 2;

class TracerFirmwareTest : public ::testing::Test {
protected:
    // The store answers the tracer's registers only once the tracer is attached to it, so this
    // runs before any access in a test.
    void SetUp() override { tracer.Serve(store); }

    // One register access in an Operation TLV and a Reg TLV; the answer's
    // status, the image answered in `image`.
    uint8_t Access(uint16_t id, uint8_t method, std::vector<uint8_t>& image)
    {
        // The Reg TLV's length counts its own 4-byte header: a 132-byte image gives (132 + 4) / 4
        // = 34 words. Any bits of that count above the low byte share byte 16 with the type 3 <<
        // 3.
        const size_t regWords = (image.size() + 4) / 4;
        std::vector<uint8_t> packet(16 + 4 + image.size());
        packet[0] = 1 << 3;
        packet[1] = 4;
        packet[4] = static_cast<uint8_t>(id >> 8);
        packet[5] = static_cast<uint8_t>(id);
        packet[6] = method;
        packet[7] = 1;
        packet[16] = static_cast<uint8_t>(3 << 3 | regWords >> 8);
        packet[17] = static_cast<uint8_t>(regWords);
        std::copy(image.begin(), image.end(), packet.begin() + 20);
        store.Answer(packet);
        // The store answers in place, so the answered image is read back from the same offset. The
        // low seven bits of byte 2 carry the status.
        image.assign(packet.begin() + 20, packet.end());
        return packet[2] & 0x7f;
    }

    uint8_t Set(uint16_t id, size_t size, std::vector<std::pair<size_t, uint32_t>> words)
    {
        // Words not listed stay zero, so Set with an empty list writes an all-zero image, which
        // gives ownership back.
        std::vector<uint8_t> image(size);
        for (auto [word, value] : words) {
            ztk_sim::PutBigEndianWord(image.data() + 4 * word, value);
        }
        return Access(id, kSet, image);
    }

    std::vector<uint8_t> Get(uint16_t id, size_t size, uint8_t expectedStatus = 0)
    {
        std::vector<uint8_t> image(size);
        EXPECT_EQ(Access(id, kGet, image), expectedStatus) << std::hex << id;
        return image;
    }

    // Bit 31 of word 0 of the capability image reads back as the tool's ownership flag.
    bool OwnedByTool() { return TracerFirmware::Field(Get(TracerFirmware::kMtrcCap, 132), 0, 31, 1) == 1; }

    TlvFirmware store;
    TracerFirmware tracer;
};

TEST_F(TracerFirmwareTest, OwnershipGoesToTheFirstAskerAndBack)
{
    EXPECT_FALSE(OwnedByTool());
    EXPECT_EQ(Set(TracerFirmware::kMtrcCap, 132, {{0, 1u << 31}}), 0);
    EXPECT_EQ(tracer.owner(), Owner::kTool);
    EXPECT_TRUE(OwnedByTool());
    EXPECT_EQ(Set(TracerFirmware::kMtrcCap, 132, {}), 0);
    EXPECT_EQ(tracer.owner(), Owner::kNone);

    // Another holder refuses twice, then lets go.
    tracer.HoldByOther(2);
    // HoldByOther(2) makes the next two asks fail, and each empty Set between them leaves the
    // other holder in place. The third ask succeeds.
    for (int refused = 0; refused < 2; ++refused) {
        Set(TracerFirmware::kMtrcCap, 132, {{0, 1u << 31}});
        EXPECT_FALSE(OwnedByTool());
        Set(TracerFirmware::kMtrcCap, 132, {});
        EXPECT_EQ(tracer.owner(), Owner::kOther) << "giving back what one does not hold changes nothing";
    }
    Set(TracerFirmware::kMtrcCap, 132, {{0, 1u << 31}});
    EXPECT_TRUE(OwnedByTool());

    // Without a count the other holder never lets go, through fifty asks.
    tracer.HoldByOther();
    for (int i = 0; i < 50; ++i) {
        Set(TracerFirmware::kMtrcCap, 132, {{0, 1u << 31}});
    }
    EXPECT_EQ(tracer.owner(), Owner::kOther);
}

TEST_F(TracerFirmwareTest, CapabilitiesListTheOwnershipRegisterAndTheBufferLimit)
{
    tracer.SetLogMaxTraceBufferSize(12);
    std::vector<uint8_t> cap = Get(TracerFirmware::kMtrcCap, 132);
    // The limit set above comes back in the low byte of word 2.
    EXPECT_EQ(TracerFirmware::Field(cap, 2, 0, 8), 12u);

    // Register 0x9040 is bit 64 of the 128-bit mask in words 2 to 5.
    std::vector<uint8_t> mcam = Get(TracerFirmware::kMcam, 72);
    // Word 5 holds mask bits 0 to 31 and word 2 bits 96 to 127. That puts bit 64 at word 3 bit 0,
    // and bit 127 (0x907f) at word 2 bit 31.
    EXPECT_EQ(TracerFirmware::Field(mcam, 3, 0, 1), 1u);
    EXPECT_EQ(TracerFirmware::Field(mcam, 2, 31, 1), 1u) << "MCAM itself, 0x907f";
    tracer.SetOwnershipCapability(false);
    EXPECT_EQ(TracerFirmware::Field(Get(TracerFirmware::kMcam, 72), 3, 0, 1), 0u);
    std::vector<uint8_t> otherGroup(72);
    // A nonzero low byte of word 0 (byte 3) asks for another group, where MCAM's own bit is clear.
    otherGroup[3] = 1;
    EXPECT_EQ(Access(TracerFirmware::kMcam, kGet, otherGroup), 0);
    EXPECT_EQ(TracerFirmware::Field(otherGroup, 2, 31, 1), 0u);
    // MCAM only answers reads: a write is refused with the bad-method status.
    EXPECT_EQ(Set(TracerFirmware::kMcam, 72, {}), TracerFirmware::kStatusBadMethod);
}

TEST_F(TracerFirmwareTest, ConfigurationWaitsForTheStoppedTracer)
{
    tracer.SetLogMaxTraceBufferSize(10);
    // Bit 30 of word 0 starts the tracer.
    EXPECT_EQ(Set(TracerFirmware::kMtrcCtrl, 64, {{0, 1u << 30}}), 0);
    EXPECT_TRUE(tracer.Running());
    // While the tracer runs, a configuration write is refused as busy. Once it is stopped, a size
    // of 11 above the limit of 10 is refused, as is a mode of 15, and mode 1 with size 10 is
    // taken.
    EXPECT_EQ(Set(TracerFirmware::kMtrcConf, 128, {{0, 1}, {1, 10}}), TracerFirmware::kStatusBusy);
    EXPECT_EQ(Set(TracerFirmware::kMtrcCtrl, 64, {}), 0);
    EXPECT_EQ(Set(TracerFirmware::kMtrcConf, 128, {{0, 1}, {1, 11}}), TracerFirmware::kStatusBadParameter);
    EXPECT_EQ(Set(TracerFirmware::kMtrcConf, 128, {{0, 15}, {1, 10}}), TracerFirmware::kStatusBadParameter);
    EXPECT_EQ(Set(TracerFirmware::kMtrcConf, 128, {{0, 1}, {1, 10}}), 0);
    EXPECT_EQ(tracer.TraceMode(), 1);
    EXPECT_EQ(tracer.LogTraceBufferSize(), 10);

    // Words 4 and 5 of the MTIE image become event masks 0 and 1.
    EXPECT_EQ(Set(TracerFirmware::kMtie, 48, {{4, 0x80000001}, {5, 2}}), 0);
    EXPECT_EQ(tracer.EventMask(0), 0x80000001u);
    EXPECT_EQ(tracer.EventMask(1), 2u);

    const std::vector<TracerFirmware::Write> writes = tracer.Writes();
    std::vector<uint16_t> ids;
    for (const auto& write : writes) {
        ids.push_back(write.registerId);
    }
    // Each Set above is logged in order, refused ones included. That makes seven writes: control,
    // the busy configuration, control, three configurations and MTIE.
    EXPECT_EQ(ids, (std::vector<uint16_t>{0x9043, 0x9041, 0x9043, 0x9041, 0x9041, 0x9041, 0x911b}));
    EXPECT_EQ(writes[1].status, TracerFirmware::kStatusBusy);
}

TEST_F(TracerFirmwareTest, EventIdMapOnlyOnFirmwareThatHasOne)
{
    // Before a map is set, this register answers as unknown.
    Get(TracerFirmware::kMteim, 48, TracerFirmware::kStatusUnknownRegister);
    TracerFirmware::EventIdMap map;
    map.capNumOfTile = 2;
    map.capCoreMain = 4;
    map.phyUcSupported = true;
    map.firstMainCoreEventId = 10;
    map.firstDpaCoreEventId = 20;
    map.firstTileCoreEventId[1] = 40;
    tracer.SetEventIdMap(map);
    std::vector<uint8_t> image = Get(TracerFirmware::kMteim, 48);
    // Word 0 carries the tile count in its top byte and the main core count in bits 8 to 15, and
    // word 1 the PHY flag in bit 30. Word 2 carries the first main and DPA event ids in its top
    // two bytes. Byte 13, the second byte of word 3, holds tile 1's first event id.
    EXPECT_EQ(TracerFirmware::Field(image, 0, 24, 8), 2u);
    EXPECT_EQ(TracerFirmware::Field(image, 0, 8, 8), 4u);
    EXPECT_EQ(TracerFirmware::Field(image, 1, 30, 1), 1u);
    EXPECT_EQ(TracerFirmware::Field(image, 2, 24, 8), 10u);
    EXPECT_EQ(TracerFirmware::Field(image, 2, 16, 8), 20u);
    EXPECT_EQ(image[13], 40);
}

TEST_F(TracerFirmwareTest, BufferPointerWriteAnswersTheRegisterAsItStands)
{
    tracer.SetHwPointer(0x1234);
    std::vector<uint8_t> image(32);
    // Word 0 sets the tracer limit to 1, and word 5 (byte 20) the software pointer.
    ztk_sim::PutBigEndianWord(image.data(), 1);
    ztk_sim::PutBigEndianWord(image.data() + 16, 0xdead);  // hw_pointer is not the tool's to write
    ztk_sim::PutBigEndianWord(image.data() + 20, 0x1234);
    ASSERT_EQ(Access(TracerFirmware::kMtdc, kSet, image), 0);
    // The answer shows word 4 as the tracer holds it, 0x1234, not the 0xdead written.
    EXPECT_EQ(TracerFirmware::Field(image, 4, 0, 32), 0x1234u);
    EXPECT_EQ(tracer.TracerLimit(), 1u);
    EXPECT_EQ(tracer.SwPointer(), 0x1234u);
}

}  // namespace
