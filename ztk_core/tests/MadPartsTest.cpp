// The pieces under the in-band device: status translations, payload
// buffers, the binding's refusals and its quiet port open, the class 0x0A
// register MAD's method, and the raw SMP exchange.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "tests/sim/mad/InbandRig.h"
#include "tests/support/MountSandbox.h"
#include "ztk_core/device/DeviceFactory.h"
#include "ztk_core/device/ib/AccessRegisterMad.h"
#include "ztk_core/device/ib/LibIBMadWrapper.h"
#include "ztk_core/device/ib/MadBuffer.h"
#include "ztk_core/device/ib/MadSenders.h"
#include "ztk_core/ztk_core_utils/ZtkGeneralException.h"

namespace {

using ztk_core::LibIBMadWrapper;

// Each expectation prints the input status on failure, in hex for the MAD statuses. Several inputs
// share one result: 0x01 and 0x11 both give 1024, 0x02 and 0x12 both give 1025, 0x08 and 11 both
// give 1027, and 0x10, 0x14 and 0x18 all give 1030.
TEST(MadStatusTest, Translations)
{
    const std::pair<int32_t, int32_t> madStatuses[] = {
        {0x04, 1026}, {0x08, 1027}, {0x0C, 1028}, {0x1C, 1029}, {0x10, 1030}, {0x11, 1024},
        {0x12, 1025}, {0x01, 1024}, {0x02, 1025}, {11, 1027},   {0x14, 1030}, {0x18, 1030},
    };
    for (const auto& [status, code] : madStatuses) {
        EXPECT_EQ(LibIBMadWrapper::TranslateMadStatus(status), code) << std::hex << status;
    }
    // Zero maps to zero. The values 2, 29 and 0xFFFF all give 268, even though 29 and 0xFFFF lie
    // far from the other listed statuses.
    const std::pair<uint32_t, int32_t> registerStatuses[] = {
        {0, 0}, {1, 259}, {2, 268}, {4, 263}, {12, 264}, {20, 262}, {28, 265}, {29, 268}, {0xFFFF, 268},
    };
    for (const auto& [status, code] : registerStatuses) {
        EXPECT_EQ(LibIBMadWrapper::MadStatusToRegisterStatus(status), code) << status;
    }
}

TEST(MadBufferTest, GmpPayload)
{
    ztk_core::GmpMadBuffer buffer;
    // SetIndex writes 0x0102 most significant byte first at bytes 8 and 9 and leaves bytes 10 and
    // 11 at zero.
    buffer.SetIndex(0x0102);
    EXPECT_EQ(buffer.GetBuffer()[8], 0x01);
    EXPECT_EQ(buffer.GetBuffer()[9], 0x02);
    EXPECT_EQ(buffer.GetBuffer()[10], 0);
    EXPECT_EQ(buffer.GetBuffer()[11], 0);

    // Only the first 220 source bytes travel; the saved copy restores the request.
    std::array<uint8_t, 300> source{};
    for (size_t i = 0; i < source.size(); ++i) {
        source[i] = static_cast<uint8_t>(i);
    }
    // 232 bytes are the 12 bytes ahead of the payload plus the 220 payload bytes.
    std::array<uint8_t, 232> saved{};
    // The payload starts at byte 12, so source[219], which holds 219, lands at byte 12 + 219 =
    // 231.
    buffer.PrepareRequest(source.data(), source.size(), saved);
    EXPECT_EQ(buffer.GetBuffer()[12 + 219], 219);
    std::array<uint8_t, 440> out{};
    // Chunk 1 of 80 bytes lands 1 × 220 bytes into out. out[220] and out[299] receive payload
    // bytes 0 and 79, which hold 0 and 79, and out[300] keeps its zero.
    buffer.CopyChunkOut(out.data(), 1, 80);
    EXPECT_EQ(out[220], 0);
    EXPECT_EQ(out[299], 79);
    EXPECT_EQ(out[300], 0) << "no more than the chunk's length";

    // The capability bit: word 34, bit 20, after the answer turned to host order.
    ztk_core::GmpMadBuffer answer;
    // Byte 137 is the second byte of word 34 (136 / 4 = 34), the second most significant in wire
    // order. So 0x10 there becomes bit 16 + 4 = 20 of the word once SwapWords has turned it to
    // host order.
    answer.GetBuffer()[136 + 1] = 0x10;
    answer.SwapWords();
    EXPECT_TRUE(answer.IsBitSet(34, 20));
    EXPECT_FALSE(answer.IsBitSet(34, 21));
    EXPECT_TRUE(answer.IsBitSet(34, 32)) << "past the word counts as set";
}

TEST(MadBufferTest, KeyAndRegisterPacket)
{
    ztk_core::SmpMadBuffer smp;
    // Byte 0 receives 0x01, the value's least significant byte, so SetKey keeps the value's
    // in-memory byte order instead of putting its most significant byte first.
    smp.SetKey(0x0807060504030201);
    EXPECT_EQ(smp.GetBuffer()[0], 0x01) << "the key's bytes as the caller laid them";

    ztk_core::AccessRegisterMadBuffer packet;
    std::array<uint8_t, 44> image{};
    image.fill(0xab);
    // The register is 0x9065 with method 2, class 1 and 44 data bytes. Each type byte is the TLV
    // type shifted left by three (1 << 3 = 0x08, 3 << 3 = 0x18), and each length counts 4-byte
    // words. The Operation TLV therefore spans 4 × 4 = 16 bytes, and the Reg TLV starts at byte 16
    // with its data after a 4-byte header at byte 20.
    ASSERT_TRUE(packet.Pack(0x9065, 2, 1, image.data(), image.size()));
    const uint8_t* bytes = packet.GetBuffer();
    EXPECT_EQ(bytes[0], 0x08) << "Operation TLV type 1";
    EXPECT_EQ(bytes[1], 0x04);
    EXPECT_EQ(bytes[4], 0x90);
    EXPECT_EQ(bytes[5], 0x65);
    EXPECT_EQ(bytes[6], 2) << "method";
    EXPECT_EQ(bytes[7], 1) << "class";
    EXPECT_EQ(bytes[16], 0x18) << "Reg TLV type 3";
    EXPECT_EQ(bytes[17], 12) << "(44 + 4) / 4";
    EXPECT_EQ(bytes[20 + 43], 0xab);
    std::array<uint8_t, 1005> tooLarge{};
    // An image of 1005 bytes is refused, and Pack reports it with false.
    EXPECT_FALSE(packet.Pack(1, 1, 1, tooLarge.data(), tooLarge.size()));
}

class MadBindingTest : public ::testing::Test {
protected:
    // The rig's ibmad directory must be on the library path before the rig is built; if it is not,
    // the ASSERT ends the test in SetUp.
    void SetUp() override
    {
        ASSERT_TRUE(ztk_sim::InbandRig::StandInOnLibraryPath(ZTK_SIM_IBMAD_DIR));
        rig = std::make_unique<ztk_sim::InbandRig>(sandbox, std::make_shared<ztk_sim::DeviceModel>(0x0001021e));
    }

    // sandbox is declared before rig, so it is destroyed after the rig that was built on it.
    ztk_test::MountSandbox sandbox;
    std::unique_ptr<ztk_sim::InbandRig> rig;
};

// The library's complaints about a port it cannot open do not reach the
// user; standard error is back in place afterwards.
TEST_F(MadBindingTest, QuietPortOpen)
{
    // Standard error is captured before CreateDevice, so anything printed while the port fails to
    // open is collected. CreateDevice must throw ZtkGeneralException for this destination, and
    // ADD_FAILURE marks a normal return.
    testing::internal::CaptureStderr();
    try {
        ztk_core::CreateDevice("lid-5,dev9");
        ADD_FAILURE();
    } catch (const ztk_core::ZtkGeneralException&) {
    }
    // Written after the failure, this line must show up in the capture, which proves standard
    // error leads where it did before the call.
    std::fprintf(stderr, "still here\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("cannot open port"), std::string::npos) << err;
    EXPECT_NE(err.find("still here"), std::string::npos);
}

TEST_F(MadBindingTest, RefusalsOfTheBinding)
{
    // The route is added first so the directed route "0,1" reaches the rig's node; "5" is a LID.
    rig->fabric.AddRoute("0,1", rig->node);
    for (const char* destination : {"5", "0,1"}) {
        auto wrapper = std::make_shared<LibIBMadWrapper>();
        int32_t classes[] = {1, 0x81, 0x0A};
        wrapper->RPCOpenPort(nullptr, 0, classes, 3);
        // "5" has its terminator at index 1 and "0,1" a comma there, so only the directed route
        // counts as routed and is resolved with 1.
        const bool routed = destination[1] == ',';
        wrapper->ResolvePortId(destination, routed ? 1 : 0);

        // A class outside the vendor ranges keeps its own register status.
        ztk_core::GmpMad sender(wrapper);
        ztk_core::GmpMadBuffer buffer;
        ztk_core::mad_abi::VendorCall call{};
        ztk_core::GmpMad::SetVendorCall(1, 0x20, 0, 0x17, 0, call);
        int32_t registerStatus = 0;
        // The call returns kMadNoData in both cases, while the register status differs by
        // destination: 268 over the directed route and 263 over the LID.
        EXPECT_EQ(sender.SendVendorCallWithStatus(buffer, call, registerStatus), ztk_core::kMadNoData);
        EXPECT_EQ(registerStatus, routed ? 268 : 263) << destination;

        // Register MADs of class 0x0A need a LID.
        ztk_core::AccessRegisterMadClassA classA(wrapper);
        std::array<uint32_t, 4> image{};
        // Resetting the status to -1 and clearing the node's records stop the vendor call above
        // from satisfying the checks below.
        registerStatus = -1;
        rig->node->ClearRecords();
        // 16 bytes is the whole four-word image.
        int32_t rc = classA.AccessRegisterGet(image.data(), 16, 0x9040, registerStatus);
        // Over a directed route the call returns 1027 and nothing reaches the node. Over a LID
        // exactly one MAD arrives, and it carries method 2.
        if (routed) {
            EXPECT_EQ(rc, 1027);
            EXPECT_TRUE(rig->node->Records().empty());
        } else {
            EXPECT_NE(rc, 1027);
            ASSERT_EQ(rig->node->Records().size(), 1u);
            EXPECT_EQ(rig->node->Records()[0].method, 2) << "a GET travels as a Set";
        }
        // Each pass opens its own wrapper, so each pass closes its port before the next.
        wrapper->RPCClosePort();
    }
}

TEST_F(MadBindingTest, RawSmpMovesSixtyFourBytes)
{
    rig->node->answersGmpConfigSpace = false;
    auto wrapper = std::make_shared<LibIBMadWrapper>();
    int32_t classes[] = {1, 0x81, 0x0A};
    wrapper->RPCOpenPort(nullptr, 0, classes, 3);
    wrapper->ResolvePortId("5", 0);
    // 72 bytes filled with 0xcc show whether anything beyond the first 64 is written back or sent.
    std::array<uint8_t, 72> data{};
    data.fill(0xcc);
    data[5] = 0; // a query
    // Send returns 0 and writes the answer into the buffer, where byte 3 becomes 1.
    EXPECT_EQ(ztk_core::RawSmpMad(wrapper).Send(data.data(), 0xFF53, 0, 1), 0);
    EXPECT_EQ(data[3], 1) << "the answer came back";
    EXPECT_EQ(data[64], 0xcc) << "nothing past the 64 bytes";
    // The node's record holds the sent data from offset 64, so record byte 64 + 63 = 127 is
    // data[63].
    EXPECT_EQ(rig->node->Records().back().sent[64 + 63], 0xcc) << "all 64 bytes went";
    // With the node dropping the next three MADs, the send ends in kMadNoData and the buffer keeps
    // the 0x11 it was filled with.
    rig->node->DropNext(3);
    data.fill(0x11);
    EXPECT_EQ(ztk_core::RawSmpMad(wrapper).Send(data.data(), 0xFF53, 0, 1), ztk_core::kMadNoData);
    EXPECT_EQ(data[0], 0x11) << "what was sent comes back";
    wrapper->RPCClosePort();
}

}  // namespace
