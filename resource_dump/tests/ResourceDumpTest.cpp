// Resource dumps of the simulated firmware's objects, fetched through the
// kernel module's node and the remote device server, to every depth, and
// every failure as its exception.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "resource_dump/fetchers/reg_access_resource_dump_fetcher.h"
#include "resource_dump/resource_dump_command.h"
#include "tests/sim/SimulatedMachine.h"
#include "tests/sim/firmware/ServeIcmd.h"
#include "tests/sim/firmware/SimulatedFirmware.h"
#include "tests/sim/remote/RemoteServer.h"
#include "zqcr/zqcr.h"

namespace {

using ztk::resource_dump::DumpCommand;
using ztk::resource_dump::DumpLimits;
using ztk::resource_dump::ResourceDumpDeviceAttributes;
using ztk::resource_dump::ResourceDumpException;
using ztk::resource_dump::ResourceDumpRequest;
using ztk_sim::DeviceModel;
using ztk_sim::ResourceDumpFirmware;
using Segment = ResourceDumpFirmware::Segment;

// The depth that puts no bound on how many levels of references a command follows; with it, a
// reference cycle ends only through DumpLimits (see ReferenceCyclesEnd).
constexpr uint32_t kUnlimited = ztk::resource_dump::kUnlimitedDepth;

// The two ways Open reaches the device: the simulated machine's device node, or a remote server
// that serves ICMD from the simulated firmware.
enum class Transport { kKernelModule, kRemote };

// One parameter of the suite: name is what PrintTo prints, and hwId is the device id given to the
// simulated adapter or DeviceModel.
struct DumpSetup {
    const char* name;
    Transport transport;
    uint32_t hwId;
};

// Found by gtest for DumpSetup, so failure messages name the setup instead of dumping its bytes.
void PrintTo(const DumpSetup& setup, std::ostream* out)
{
    *out << setup.name;
}

// The type and length of every segment of a fetched dump, in order.
std::vector<std::pair<uint16_t, uint16_t>> Segments(DumpCommand& command)
{
    // Each segment header is one 32-bit word with the type in the low 16 bits and the length in
    // 32-bit words in the high 16; 0x0002fffe, for example, becomes the pair (0xfffe, 2).
    std::vector<std::pair<uint16_t, uint16_t>> segments;
    for (size_t i = 0; i < command.SegmentOffsets().size(); ++i) {
        uint32_t header = command.SegmentHeaderAt(i);
        segments.emplace_back(static_cast<uint16_t>(header), static_cast<uint16_t>(header >> 16));
    }
    return segments;
}

// The segment types alone, in order, for comparing a dump's layout with an expected list.
std::vector<uint16_t> Types(DumpCommand& command)
{
    std::vector<uint16_t> types;
    for (auto [type, words] : Segments(command)) {
        types.push_back(type);
    }
    return types;
}

// Runs the command; the code of the exception it raised, 0 for none.
int CodeOf(const std::function<void()>& action)
{
    // Only ResourceDumpException is caught; any other exception leaves the helper and fails the
    // test.
    try {
        action();
    } catch (const ResourceDumpException& error) {
        return error.Code();
    }
    return 0;
}

// A device with its firmware, reached through one of the transports.
class ResourceDumpTest : public ::testing::TestWithParam<DumpSetup> {
protected:
    // If the ASSERT in Open fails, gtest records a fatal failure in SetUp and skips the test body.
    void SetUp() override { Open(GetParam()); }

    void Open(const DumpSetup& setup)
    {
        setenv("SSH_TIMEOUT", "0", 1); // plain TCP to the remote server
        // Kernel module path: the firmware wraps the same device the machine holds, and the fixed
        // node name is opened only after Start.
        if (setup.transport == Transport::kKernelModule) {
            machine = std::make_unique<ztk_sim::SimulatedMachine>();
            device = machine->AddAdapter({0, 3, 0, 0}, setup.hwId);
            firmware = std::make_unique<ztk_sim::SimulatedFirmware>(device);
            machine->Start();
            mf = mdev_open("/dev/dvk/zq4123_pciconf0");
        } else {
            // Remote path: one DeviceModel is shared by the firmware and the server, and the
            // server answers ICMD through the firmware; the handle is opened by the name the
            // server gives the device.
            device = std::make_shared<DeviceModel>(setup.hwId);
            firmware = std::make_unique<ztk_sim::SimulatedFirmware>(device);
            server = std::make_unique<ztk_sim::RemoteServer>();
            server->AddDevice("zq4123_pciconf0", device);
            server->SetIcmdExecutor(ztk_sim::ServeIcmdFrom(*firmware));
            server->Start();
            mf = mdev_open(server->Name("zq4123_pciconf0").c_str());
        }
        // errno carries the reason mdev_open gave back no handle.
        ASSERT_NE(mf, nullptr) << strerror(errno);
    }

    void TearDown() override
    {
        // mf stays null when opening failed, so only an opened handle is closed.
        if (mf != nullptr) {
            mdev_close(mf);
        }
        // Removed again so the setting made in Open does not outlast the test.
        unsetenv("SSH_TIMEOUT");
    }

    // The firmware's dump model: tests add objects to it, inject faults into it and read back the
    // requests it received.
    ResourceDumpFirmware& dumps() { return firmware->dumps(); }

    // Builds a command without running it; only segment_type and index1 of the request are set,
    // and false asks for a non-textual command (TextualDumpTest passes true).
    std::unique_ptr<DumpCommand> Command(uint16_t type, uint32_t depth = kUnlimited, uint32_t index1 = 0,
                                         ResourceDumpDeviceAttributes attributes = {}, DumpLimits limits = {})
    {
        ResourceDumpRequest request;
        request.segment_type = type;
        request.index1 = index1;
        return std::make_unique<DumpCommand>(mf, request, depth, false, attributes, limits);
    }

    // The code raised by a dump of the object.
    int DumpCode(uint16_t type, uint32_t depth = kUnlimited, DumpLimits limits = {})
    {
        auto command = Command(type, depth, 0, {}, limits);
        return CodeOf([&] { command->Run(); });
    }

    std::unique_ptr<ztk_sim::SimulatedMachine> machine; // goes first: no request reaches a firmware torn down
    std::unique_ptr<ztk_sim::RemoteServer> server;
    // Shared because in the remote case both the firmware and the server hold the same device.
    std::shared_ptr<DeviceModel> device;
    std::unique_ptr<ztk_sim::SimulatedFirmware> firmware;
    mfile* mf = nullptr;
};

// A root object referring to two others, one of which refers on, three
// levels deep: the dumps fetched at each depth, in breadth-first order.
TEST_P(ResourceDumpTest, FetchesEveryLevelOfReferences)
{
    // The root holds 100 data words and two references to type 0x2000, told apart by index1; the
    // second reference also carries index2 7 and object counts 3 and 4.
    dumps().AddObject(0x1000, {ResourceDumpFirmware::Data(0x4001, 100), ResourceDumpFirmware::Reference(0x2000, 1),
                               ResourceDumpFirmware::Reference(0x2000, 2, 7, 3, 4)});
    dumps().AddObject(0x2000, 1, 0, {ResourceDumpFirmware::Reference(0x3000)});
    dumps().AddObject(0x2000, 2, 7, {ResourceDumpFirmware::Data(0x4002, 3)});
    dumps().AddObject(0x3000, {ResourceDumpFirmware::Data(0x4003, 60), ResourceDumpFirmware::Reference(0x4000)});
    dumps().AddObject(0x4000, {ResourceDumpFirmware::Data(0x4004, 1)});

    // Every dump opens with 0xfffe and 0xfffa and closes with 0xfffb; each reference shows as
    // 0xfffd, so the root shows two of them.
    const std::vector<uint16_t> root = {0xfffe, 0xfffa, 0x4001, 0xfffd, 0xfffd, 0xfffb};
    // Both 0x2000 objects, one after the other: the first holds one reference, the second holds 3
    // words of data.
    const std::vector<uint16_t> first = {0xfffe, 0xfffa, 0xfffd, 0xfffb, 0xfffe, 0xfffa, 0x4002, 0xfffb};
    const std::vector<uint16_t> second = {0xfffe, 0xfffa, 0x4003, 0xfffd, 0xfffb};
    const std::vector<uint16_t> third = {0xfffe, 0xfffa, 0x4004, 0xfffb};
    auto join = [](std::initializer_list<std::vector<uint16_t>> parts) {
        std::vector<uint16_t> all;
        for (const auto& part : parts) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    };
    // Each extra level of depth appends the next level's dumps after the ones before it;
    // kUnlimited matches depth 3 because 0x4000 refers to nothing.
    const struct {
        uint32_t depth;
        std::vector<uint16_t> types;
    } cases[] = {
        {0, root},
        {1, join({root, first})},
        {2, join({root, first, second})},
        {3, join({root, first, second, third})},
        {kUnlimited, join({root, first, second, third})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "depth " << c.depth);
        auto command = Command(0x1000, c.depth);
        // Before Run nothing is fetched, so there is no header to read and no offset.
        EXPECT_THROW(command->SegmentHeaderAt(0), ResourceDumpException);
        EXPECT_TRUE(command->SegmentOffsets().empty());
        command->Run();
        EXPECT_TRUE(command->IsFetched());
        EXPECT_EQ(Types(*command), c.types);
        // The segment lengths, summed in words and times 4, must account for every byte the
        // command holds.
        uint64_t words = 0;
        for (auto [type, length] : Segments(*command)) {
            words += length;
        }
        EXPECT_EQ(command->DataSize(), 4 * words) << "nothing but whole segments";
        std::string text;
        // No 0xfffc error segment was fetched, so there is no text and the call returns false.
        EXPECT_FALSE(command->ErrorSegmentText(text));
    }

    // The references' names reached the firmware, and the sequence numbers
    // ran on across the dumps of each command.
    auto requests = dumps().Requests();
    // Requests pile up across all five commands; the last command, with no depth bound, reaches
    // 0x4000 last.
    const auto& last = requests.back();
    EXPECT_EQ(last.segmentType, 0x4000);
    bool sawSecond = false;
    for (const auto& request : requests) {
        // Only the second reference named index1 2, so its request must carry the reference's
        // index2 and object counts.
        if (request.segmentType == 0x2000 && request.index1 == 2) {
            EXPECT_EQ(request.index2, 7u);
            EXPECT_EQ(request.numOfObj1, 3);
            EXPECT_EQ(request.numOfObj2, 4);
            sawSecond = true;
        }
    }
    EXPECT_TRUE(sawSecond);
    // No dump may stay open in the firmware once the commands have finished.
    EXPECT_EQ(dumps().DumpsUnderWay(), 0u);
}

TEST_P(ResourceDumpTest, SequenceNumbersRunOnAcrossDumpsAndWrap)
{
    // The data is large enough that one reply cannot hold it, so the firmware is asked again with
    // more requests, and the two references add two more dumps.
    dumps().AddObject(0x1000, {ResourceDumpFirmware::Data(0x4001, 52 * 6), ResourceDumpFirmware::Reference(0x2000),
                               ResourceDumpFirmware::Reference(0x2000)});
    dumps().AddObject(0x2000, {ResourceDumpFirmware::Data(0x4002, 52 * 5)});
    auto command = Command(0x1000);
    command->Run();
    auto requests = dumps().Requests();
    // More than 16 requests makes the 4-bit sequence number wrap at least once.
    ASSERT_GT(requests.size(), 16u);
    for (size_t i = 0; i < requests.size(); ++i) {
        // The number is not reset per dump: request i carries i mod 16, so request 17, for
        // example, carries 1.
        EXPECT_EQ(requests[i].seqNum, i & 0xf) << "request " << i;
        EXPECT_EQ(requests[i].deviceOpaque != 0, requests[i].moreDump) << "a continuation echoes the reply";
        EXPECT_TRUE(requests[i].inlineDump);
    }
}

// With 10 data words the whole dump fits in a single reply.
TEST_P(ResourceDumpTest, OneReplyAtDepthZeroHoldsExactlyItsData)
{
    dumps().AddObject(0x1000, {ResourceDumpFirmware::Data(0x4001, 10)});
    auto command = Command(0x1000, 0);
    command->Run();
    ASSERT_EQ(dumps().Requests().size(), 1u);
    // The 2-word 0xfffe, the 5-word 0xfffa, the data segment of 10 words plus its header, and the
    // 1-word 0xfffb: 19 words, or 76 bytes.
    EXPECT_EQ(command->DataSize(), 4u * (2 + 5 + 11 + 1));
    std::istream& in = command->RewoundInput();
    uint32_t word = 0;
    in.read(reinterpret_cast<char*>(&word), 4);
    // The raw bytes are read into a uint32_t, so the value matches only if the command stores
    // words in host order: type 0xfffe, length 2.
    EXPECT_EQ(word, 0x0002fffeu) << "host-order words";
    EXPECT_EQ(in.exceptions(), std::ios::goodbit) << "the stream's exception settings come back";
}

TEST_P(ResourceDumpTest, TracerFifoEventsInOrder)
{
    auto events = std::make_shared<ztk_sim::QueuedTraceEvents>();
    dumps().SetTraceEventSource(events, 100);
    std::vector<uint64_t> pushed;
    for (uint64_t i = 0; i < 70; ++i) {
        // Each event has its top bit set, its index from bit 32 up and a low word of 0xabc00000
        // plus the index, so each one can be told apart.
        pushed.push_back(0x8000000000000000 | i << 32 | (0xabc00000 + i));
    }
    events->Push(pushed);
    auto command = Command(ztk::resource_dump::kTracerFifoSegment);
    command->Run();
    // Segment 2 comes after the 0xfffe and 0xfffa that open every dump.
    uint32_t header = command->SegmentHeaderAt(2);
    ASSERT_EQ(header & 0xffff, 0x502cu);
    // The segment holds 16 bytes before its events, header included, and 8 bytes per event; 70
    // events make 560 + 16 bytes, or 144 words.
    size_t count = ((header >> 16) * 4 - 16) / 8;
    ASSERT_EQ(count, 70u);
    std::istream& in = command->RewoundInput();
    in.seekg(static_cast<std::streamoff>(command->SegmentOffsets()[2] + 16));
    // Each event is read as two host-order words, the high word first.
    for (size_t i = 0; i < count; ++i) {
        uint32_t w0 = 0;
        uint32_t w1 = 0;
        in.read(reinterpret_cast<char*>(&w0), 4);
        in.read(reinterpret_cast<char*>(&w1), 4);
        EXPECT_EQ(uint64_t{w0} << 32 | w1, pushed[i]);
    }
    EXPECT_EQ(Types(*command).back(), 0xfffb);

    // The first command read out all the events that were queued, so a second one finds the FIFO
    // empty.
    auto empty = Command(ztk::resource_dump::kTracerFifoSegment);
    empty->Run();
    // A length of 4 words is only the 16 bytes that come before the events.
    EXPECT_EQ(empty->SegmentHeaderAt(2), 0x0004502cu) << "an empty FIFO";
}

TEST_P(ResourceDumpTest, ErrorSegmentTextInTheFirmwaresByteOrder)
{
    // No object was added for type 0x777, so the firmware replies with an error segment and no
    // data.
    auto command = Command(0x777);
    command->Run();
    EXPECT_EQ(Types(*command).back(), 0xfffc);
    std::string text = "unchanged";
    // The text given in must be replaced by the decoded text.
    ASSERT_TRUE(command->ErrorSegmentText(text));
    EXPECT_EQ(text, "Unknown segment or index");
}

TEST_P(ResourceDumpTest, DeviceFaultsRaiseTheirExceptions)
{
    dumps().AddObject(0x1000, {ResourceDumpFirmware::Data(0x4001, 120)});
    // The dump of 120 words takes several replies, which gives a skewed sequence number a request
    // to fall on.
    dumps().InjectFault(ResourceDumpFirmware::Fault::kSequenceSkew, 1);
    auto skewed = Command(0x1000);
    EXPECT_EQ(CodeOf([&] { skewed->Run(); }), ResourceDumpException::kWrongSequenceNumber);
    // A failed Run leaves nothing fetched, so reading the data raises its own exception.
    EXPECT_FALSE(skewed->IsFetched());
    EXPECT_EQ(CodeOf([&] { skewed->RewoundInput(); }), ResourceDumpException::kDataNotFetched);

    dumps().InjectFault(ResourceDumpFirmware::Fault::kOversizedReply);
    EXPECT_EQ(DumpCode(0x1000), ResourceDumpException::kSizeFieldTooLong);

    // A status injected on the dump register makes the register access fail; the exception carries
    // the firmware status and its text.
    firmware->registers().InjectStatus(firmware->DumpRegister(), 0x70);
    auto refused = Command(0x1000);
    try {
        refused->Run();
        ADD_FAILURE() << "no exception";
    } catch (const ResourceDumpException& error) {
        EXPECT_EQ(error.Code(), ResourceDumpException::kSendRegAccessFailed);
        EXPECT_EQ(error.FirmwareStatus(), 274);
        EXPECT_STREQ(error.what(), "Access register request to device failed. FW error code: Firmware internal error");
    }
    // The faults above spent themselves on their own dumps, so this one goes through.
    EXPECT_EQ(DumpCode(0x1000), 0) << "the firmware serves the next dump";
}

TEST_P(ResourceDumpTest, MalformedSegmentsAreRefused)
{
    // Overrides the length written in a segment's header while leaving its payload as it is.
    auto declared = [](Segment segment, uint16_t words) {
        segment.declaredWords = words;
        return segment;
    };
    const struct {
        const char* name;
        std::vector<Segment> segments;
    } cases[] = {
        {"zero-length header", {declared(ResourceDumpFirmware::Data(0x4001, 3), 0)}},
        {"reference shorter than its minimum", {declared(ResourceDumpFirmware::Reference(0x2000), 4)}},
        {"segment longer than the data", {declared(ResourceDumpFirmware::Data(0x4001, 3), 500)}},
    };
    // Each case is given a fresh type, 0x5001 and on, so that its object stands alone.
    uint16_t type = 0x5000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dumps().AddObject(++type, c.segments);
        for (uint32_t depth : {1u, 0u}) {
            // Depth 1 exercises the walk and depth 0 the index, and both must refuse with the same
            // code.
            EXPECT_EQ(DumpCode(type, depth), ResourceDumpException::kSegmentDataTooShort)
                << "depth " << depth << ": the walk and the index frame segments alike";
        }
    }
}

// A reference longer than its 20 bytes is followed, and the rest of it is
// skipped by the walk and the index alike: its last word, read as a header,
// would close the root dump early and leave the level below unwalked.
TEST_P(ResourceDumpTest, LongerReferenceIsFramedByItsLength)
{
    Segment reference = ResourceDumpFirmware::Reference(0x2000);
    // The extra word, read as a header, would be an end segment of one word.
    reference.payload.push_back(0x0001fffb);
    dumps().AddObject(0x1000, {reference, ResourceDumpFirmware::Data(0x4001, 2)});
    dumps().AddObject(0x2000, {ResourceDumpFirmware::Reference(0x3000)});
    dumps().AddObject(0x3000, {});
    auto command = Command(0x1000, 2);
    command->Run();
    // The root's reference is followed by its data and end segment; then the dump of 0x2000 and,
    // at depth 2, the empty dump of 0x3000.
    const std::vector<uint16_t> expected = {0xfffe, 0xfffa, 0xfffd, 0x4001, 0xfffb, 0xfffe, 0xfffa,
                                            0xfffd, 0xfffb, 0xfffe, 0xfffa, 0xfffb};
    EXPECT_EQ(Types(*command), expected);
    // The reference's length counts the extra word: 6 words, not 5.
    EXPECT_EQ(Segments(*command)[2].second, 6);
}

// Two objects that refer to each other give an endless chain of dumps once depth is unbounded.
TEST_P(ResourceDumpTest, ReferenceCyclesEnd)
{
    dumps().AddObject(0x1000, {ResourceDumpFirmware::Reference(0x2000)});
    dumps().AddObject(0x2000, {ResourceDumpFirmware::Reference(0x1000)});
    DumpLimits fewReferences;
    fewReferences.maxReferences = 50;
    EXPECT_EQ(DumpCode(0x1000, kUnlimited, fewReferences), ResourceDumpException::kBufferTooSmall);
    // One request for the root plus one for each of the 50 references allowed, so each of these
    // dumps fits in one reply.
    EXPECT_EQ(dumps().Requests().size(), 51u) << "the root and the references allowed";

    DumpLimits fewBytes;
    // With unlimited depth the byte cap ends the same cycle, with the same exception.
    fewBytes.maxBytes = 4096;
    EXPECT_EQ(DumpCode(0x1000, kUnlimited, fewBytes), ResourceDumpException::kBufferTooSmall);
    EXPECT_EQ(DumpCode(0x1000, 20), 0) << "a bounded depth ends a cycle";
    if (GetParam().transport == Transport::kRemote) {
        // The shipped bound, where the transport is quick enough for it.
        EXPECT_EQ(DumpCode(0x1000), ResourceDumpException::kBufferTooSmall);
    }
}

TEST_P(ResourceDumpTest, VhcaIdTravelsWhenGiven)
{
    dumps().AddObject(0x1000, {ResourceDumpFirmware::Data(0x4001, 100)});
    // 0xffff stands for no id given; 5 is an id that must travel.
    for (uint16_t vhca : {uint16_t{0xffff}, uint16_t{5}}) {
        SCOPED_TRACE(vhca);
        size_t before = dumps().Requests().size();
        ResourceDumpDeviceAttributes attributes;
        attributes.vhca_id = vhca;
        Command(0x1000, 0, 0, attributes)->Run();
        auto requests = dumps().Requests();
        // At depth 0 the 100 data words take three requests, and every one of them is checked, not
        // just the first.
        ASSERT_EQ(requests.size(), before + 3);
        for (size_t i = before; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].vhcaIdValid, vhca != 0xffff);
            // Without an id given, the valid flag is clear and the id field is 0.
            EXPECT_EQ(requests[i].vhcaId, vhca != 0xffff ? vhca : 0);
        }
    }
}

// Five setups: an adapter and a switch by each transport, plus a third device id behind the kernel
// module; tests are named Case0 to Case4 by index because the setup names hold spaces, which gtest
// does not allow in test names.
INSTANTIATE_TEST_SUITE_P(Devices, ResourceDumpTest,
                         ::testing::Values(DumpSetup{"adapter behind the kernel module", Transport::kKernelModule, 0x20b},
                                           DumpSetup{"switch behind the kernel module", Transport::kKernelModule, 0x24d},
                                           DumpSetup{"adapter with the tools HCR", Transport::kKernelModule, 0x1f5},
                                           DumpSetup{"adapter behind the remote server", Transport::kRemote, 0x20b},
                                           DumpSetup{"switch behind the remote server", Transport::kRemote, 0x24d}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// Needs no device: every test here builds what it uses, or nothing at all.
class ResourceDumpCommandTest : public ::testing::Test {};

TEST_F(ResourceDumpCommandTest, ConstructionRefusals)
{
    ResourceDumpRequest request;
    ResourceDumpDeviceAttributes memoryMode;
    // Setting a memory-mode device name is refused before the null handle is checked.
    memoryMode.mem_mode_device_name = "krx5_0";
    EXPECT_EQ(CodeOf([&] { DumpCommand(nullptr, request, 0, false, memoryMode); }),
              ResourceDumpException::kMemModeNotSupported)
        << "before the handle is looked at";
    EXPECT_EQ(CodeOf([&] { DumpCommand(nullptr, request, 0, false, {}); }),
              ResourceDumpException::kOpenDeviceFailed);
    // The register-access fetcher refuses a null handle on its own as well.
    EXPECT_EQ(CodeOf([&] { ztk::resource_dump::fetchers::MakeFetcher(nullptr, request, 0, {}); }),
              ResourceDumpException::kOpenDeviceFailed);
}

TEST_F(ResourceDumpCommandTest, ExceptionTexts)
{
    // Each code's fixed text, spelling included; unknown codes, 0 and 770 here, get the generic
    // text.
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {256, "Command is not in textual mode or data has not fetched."},
        {259, "This operation can only be done, after fetching data."},
        {261, "Mem Mode is not supported, unsopported OS or device, or the driver is down, or the driver's version "
              "is not supported."},
        {512, "Failed openning device."},
        {514, "Wrong sequence number received from device, or packet lost."},
        {515, "Device interface or type is unsupported."},
        {768, "RD/MORD size field is too long."},
        {769, "Segment data is shorter than segment size field, or segment header is too short, or reference "
              "segment is too short."},
        {1024, "Illegal access to dumped data."},
        {1025, "Not enough memory was allocated to retrieve the dump."},
        {1286, "krx5dv_devx_obj_create failed."},
        {0, "Unknown error has occured."},
        {770, "Unknown error has occured."},
    };
    for (const auto& c : cases) {
        ResourceDumpException error(c.code);
        EXPECT_STREQ(error.what(), c.text) << c.code;
        // Built from a code alone, an exception has firmware status 0.
        EXPECT_EQ(error.FirmwareStatus(), 0);
    }
    // With a firmware status as well, the text names the status after the generic access failure.
    EXPECT_STREQ(ResourceDumpException(513, 262).what(),
                 "Access register request to device failed. FW error code: Register not supported");
}

// A device the database does not describe has no dump register to choose.
TEST_F(ResourceDumpCommandTest, DeviceWithoutDeviceInformation)
{
    ztk_sim::SimulatedMachine machine;
    // The id 0x1234 is not one the database describes, so no dump register can be picked for it.
    machine.AddAdapter({0, 3, 0, 0}, 0x1234);
    machine.Start();
    mfile* mf = mdev_open("/dev/dvk/zq4123_pciconf0");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    ResourceDumpRequest request;
    request.segment_type = 0x502c;
    DumpCommand command(mf, request, kUnlimited, false, {});
    // Captures whatever Run prints, so the test's output stays quiet; GetCapturedStdout ends the
    // capture.
    testing::internal::CaptureStdout();
    EXPECT_EQ(CodeOf([&] { command.Run(); }), ResourceDumpException::kDeviceNotSupported);
    testing::internal::GetCapturedStdout();
    mdev_close(mf);
}

// The same fixture, but instantiated only with the adapter behind the kernel module.
class TextualDumpTest : public ResourceDumpTest {};

TEST_P(TextualDumpTest, TextualCommandPrintsItself)
{
    dumps().AddObject(0x1000, {});
    ResourceDumpRequest request;
    request.segment_type = 0x1000;
    DumpCommand quiet(mf, request, 0, false, {});
    std::ostringstream out;
    // A non-textual command cannot be printed, whether or not it has run.
    EXPECT_EQ(CodeOf([&] { out << quiet; }), ResourceDumpException::kTextualNotFetched);
    quiet.Run();
    EXPECT_EQ(CodeOf([&] { out << quiet; }), ResourceDumpException::kTextualNotFetched);

    DumpCommand textual(mf, request, 0, true, {});
    // A textual command cannot be printed before it has run either.
    EXPECT_EQ(CodeOf([&] { out << textual; }), ResourceDumpException::kTextualNotFetched);
    testing::internal::CaptureStdout();
    textual.Run();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "PRINT FUNCTION NOT IMPLEMENTED\n");
    // The empty object's dump is just the 0xfffe, 0xfffa and 0xfffb segments.
    EXPECT_EQ(textual.SegmentOffsets().size(), 3u);
    // Valid indexes are 0 to 2, so 3 is past the end.
    EXPECT_EQ(CodeOf([&] { textual.SegmentHeaderAt(3); }), ResourceDumpException::kDataIndexOutOfRange);
}

INSTANTIATE_TEST_SUITE_P(Adapter, TextualDumpTest,
                         ::testing::Values(DumpSetup{"adapter behind the kernel module", Transport::kKernelModule, 0x20b}));

}  // namespace
