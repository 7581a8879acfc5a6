// The GPU device object against the simulated GPU driver: opening a GPU by
// its node name, CR reads through the CR-space register, register access,
// the performance monitor with its PMA stream, and the discovery calls.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/sim/gpu_driver/SimulatedGpuDriver.h"
#include "zqcr/zqcr.h"
#include "ztk_core/device/DeviceFactory.h"
#include "ztk_core/device/rm_driver/RmDriverDevice.h"
#include "ztk_core/device/rm_driver/RmGpuDiscovery.h"
#include "ztk_core/tests/RmDriverFixture.h"
#include "ztk_core/ztk_core_utils/ZtkGeneralException.h"

namespace ztk_test {
namespace {

using ::testing::HasSubstr;
using ztk_core::RmDriverDevice;

// Id passed to AccessRegisterGet and maccess_reg for the CR-space register. kMcsrControl below is
// the control command that both CR reads and that register are expected to send; ControlsOf counts
// calls by it.
constexpr uint32_t kMcsr = 0x915a;
constexpr uint32_t kMcsrControl = 0x20803090;

// Three probed GPUs: the one in the middle is no GPU the tools serve, so the
// accepted GPU 1 is the third probed one.
struct CardSpec {
    uint32_t gpuId;
    uint8_t bus;
    uint32_t minor;
    // Goes both into the simulated card and into the config space of the card's PCI function. It
    // is the value PciIdOf is expected to return for a device opened on that card.
    uint16_t pciDeviceId;
};
// Each entry's position in this array becomes the card's deviceInstance. The buses 0x17 and 0x65
// reappear as the "00.17.00" and "00.65.00" parts of the node names used below.
constexpr CardSpec kCards[] = {
    {0x100, 0x17, 0, 0x2901},
    {0x200, 0x3b, 1, 0x1234},
    {0x300, 0x65, 2, 0x3001},
};

class RmDriverDeviceTest : public RmDriverTest {
protected:
    // Order matters. The base SetUp builds the sandbox that AddPciFunction writes into, and its
    // Reset then drops the base fixture's own two cards, so only the three cards of kCards exist
    // in the driver.
    void SetUp() override
    {
        RmDriverTest::SetUp();
        driver.Reset();
        for (uint32_t i = 0; i < std::size(kCards); ++i) {
            ztk_sim::SimGpuCard card;
            card.gpuId = kCards[i].gpuId;
            card.bus = kCards[i].bus;
            card.minor = kCards[i].minor;
            card.deviceInstance = i;
            card.pciDeviceId = kCards[i].pciDeviceId;
            driver.AddCard(card);
            // Each card gets a PCI function at domain 0, device 0, function 0 on its bus, with
            // vendor 0x1d0b, the card's device id and class word 0x0302. The driver's card and its
            // config space therefore agree on the device id.
            AddPciFunction(0, card.bus, 0, 0, PciConfig(0x1d0b, kCards[i].pciDeviceId, 0x0302));
        }
    }

    // Throws for names the constructor cannot resolve; the tests below rely on this for bad names,
    // missing GPUs and failing probes.
    std::unique_ptr<RmDriverDevice> Open(const std::string& name)
    {
        return std::make_unique<RmDriverDevice>(name, ztk_core::COMM_GPU_RM);
    }

    // The PCI device id of the GPU a device object opened.
    static uint32_t PciIdOf(RmDriverDevice& device)
    {
        // Relies on the device object having allocated its subdevice under the fixture's
        // kSubdevice handle; the id is asked of the driver through this client and that handle.
        uint32_t client = device.GetClientHandle();
        uint32_t subdevice = kSubdevice;
        return ztk_core::GetPciId(client, subdevice);
    }

    // The driver's record holds every control since Reset, including those the open itself sent.
    // Filtering by command isolates the calls a test cares about.
    std::vector<ztk_sim::SimControlCall> ControlsOf(uint32_t command) const
    {
        std::vector<ztk_sim::SimControlCall> found;
        for (const auto& call : driver.Controls()) {
            if (call.command == command) {
                found.push_back(call);
            }
        }
        return found;
    }
};

// ---- opening a GPU by name ----

TEST_F(RmDriverDeviceTest, TheNumberAfterGpuIsTheAcceptedGpuOfThatRank)
{
    struct Case {
        const char* name;
        uint16_t pciDeviceId;
        bool raw;
    };
    // The name decides two things: which accepted GPU is opened ("gpu0" names rank 0, "gpu1" rank
    // 1) and, for the quix name, the raw register control. "gpu1x" and "gpu 1" show that text
    // after the number, and a blank before it, are accepted.
    const Case cases[] = {
        {"/dev/dvk/varel10497_00.17.00_gpu0", 0x2901, false},
        {"/dev/dvk/quix10497_00.17.00_gpu0", 0x2901, true},
        {"/dev/dvk/varel12289_00.65.00_gpu1", 0x3001, false},
        {"gpu1x", 0x3001, false},
        {"gpu 1", 0x3001, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each device lives only for one pass of the loop, so its client is freed before the next
        // name is opened.
        auto device = Open(c.name);
        // "gpu1" lands on the third card (0x3001): the second probed card (0x1234) is not
        // accepted, so rank 1 is the third probed one.
        EXPECT_EQ(PciIdOf(*device), c.pciDeviceId);
        EXPECT_EQ(device->UsesRawRegisterControl(), c.raw);
        EXPECT_TRUE(driver.HasObject(device->GetClientHandle(), kDevice));
        // Exactly one client while a device is open; none after the loop, since each unique_ptr is
        // destroyed at the end of its pass.
        EXPECT_EQ(driver.Clients(), 1);
    }
    EXPECT_EQ(driver.Clients(), 0);
}

TEST_F(RmDriverDeviceTest, ABadNameFailsAndLeavesNoClientBehind)
{
    // Three ways a name fails. A non-numeric suffix gives invalid_argument, a number too large
    // gives out_of_range, and a number that parses but names no accepted GPU gives
    // ZtkGeneralException.
    EXPECT_THROW(Open("/dev/dvk/varel10497_00.17.00_gpux"), std::invalid_argument);
    EXPECT_THROW(Open("gpu99999999999999999999999"), std::out_of_range);
    EXPECT_THROW(Open("gpu4294967296"), std::out_of_range);  // a number beyond 32 bits is not cut to 0
    try {
        // Only two of the three probed cards are accepted, so index 2 names nothing.
        Open("/dev/dvk/varel10497_00.17.00_gpu2");
        FAIL() << "a third accepted GPU does not exist";
    } catch (const ztk_core::ZtkGeneralException& error) {
        EXPECT_THAT(error.what(), HasSubstr("No GPU with index 2"));
    }
    // Whatever the failure, the client the constructor allocated is gone again.
    EXPECT_EQ(driver.Clients(), 0);
}

TEST_F(RmDriverDeviceTest, DriverFailuresWhileOpeningComeWithTheirStatusText)
{
    // Makes control 0x214 fail during the open. The resulting message carries the driver status
    // converted by tqstatusToString, and a trailing newline.
    driver.ServeControl(0x214, [](const ztk_sim::SimControlCall&, std::vector<uint8_t>&) { return TQ_ERR_NOT_SUPPORTED; });
    try {
        Open("gpu0");
        FAIL();
    } catch (const ztk_core::ZtkGeneralException& error) {
        EXPECT_EQ(std::string(error.what()), std::string("Probe GPU failed, status ") +
                                                 tqstatusToString(TQ_ERR_NOT_SUPPORTED) + "\n");
    }
    EXPECT_EQ(driver.Clients(), 0);
}

TEST_F(RmDriverDeviceTest, TheFactoryMakesAGpuDeviceOfAGpuNodeName)
{
    // CreateDevice recognizes the GPU node name and returns a RmDriverDevice rather than another
    // Device kind; dynamic_cast checks the concrete type.
    std::unique_ptr<ztk_core::Device> device = ztk_core::CreateDevice("/dev/dvk/varel12289_00.65.00_gpu1");
    ASSERT_NE(device, nullptr);
    auto* gpu = dynamic_cast<RmDriverDevice*>(device.get());
    ASSERT_NE(gpu, nullptr);
    EXPECT_EQ(gpu->GetCommunicationType(), ztk_core::COMM_GPU_RM);
    EXPECT_EQ(PciIdOf(*gpu), 0x3001u);
}

// ---- CR space ----

class RmDriverDeviceCrTest : public RmDriverDeviceTest {
protected:
    void SetUp() override
    {
        RmDriverDeviceTest::SetUp();
        // Fills 64 consecutive words from CR address 0x100000 on the third card (instance and
        // minor both 2), the card "gpu1" opens. Word i holds 0xc0de0000 + i, so every read shows
        // which address it came from.
        for (uint32_t i = 0; i < 64; ++i) {
            driver.SetCrWord(2, 0x100000 + 4 * i, 0xc0de0000 + i);
        }
    }
};

TEST_F(RmDriverDeviceCrTest, ReadsDeliverExactlyTheWordsAskedFor)
{
    auto device = Open("gpu1");
    // Lengths of 1, 4, 16, 17 and 64 words. The 17-word read crosses the 16-word boundary of one
    // register answer; 256 bytes covers all 64 filled words.
    for (uint32_t length : {4u, 16u, 64u, 68u, 256u}) {
        SCOPED_TRACE(length);
        // Four spare words of 0xa5a5a5a5 past the requested length show whether a read writes
        // beyond what was asked.
        std::vector<uint32_t> words(length / 4 + 4, 0xa5a5a5a5);
        // Read returns the byte count delivered, equal to the requested length on success.
        ASSERT_EQ(device->Read(0x100000, length, words.data()), static_cast<int32_t>(length));
        for (uint32_t i = 0; i < length / 4; ++i) {
            EXPECT_EQ(words[i], i < 64 ? 0xc0de0000 + i : 0u) << i;
        }
        for (uint32_t i = length / 4; i < words.size(); ++i) {
            EXPECT_EQ(words[i], 0xa5a5a5a5) << "beyond the length " << i;
        }
    }
}

TEST_F(RmDriverDeviceCrTest, ALengthThatIsNoWholeNumberOfWordsIsRefused)
{
    auto device = Open("gpu1");
    uint32_t word = 0x12345678;
    // Lengths of 6 and 3 bytes are not multiples of 4. They throw before any control is sent and
    // leave the destination word as it was.
    EXPECT_THROW(device->Read(0x100000, 6, &word), ztk_core::ZtkGeneralException);
    EXPECT_THROW(device->Read(0x100000, 3, &word), ztk_core::ZtkGeneralException);
    EXPECT_EQ(word, 0x12345678u);
    EXPECT_TRUE(ControlsOf(kMcsrControl).empty());
}

// The answer's word count is no part of its answer: a driver that leaves it
// 0, or writes any other number there, still delivers the data words.
TEST_F(RmDriverDeviceCrTest, TheAnswersWordsAreTakenWhateverItsCountSays)
{
    auto device = Open("gpu1");
    // The driver handler is replaced once per count. Each pass writes 0, 1 or 0xff into the
    // answer's count byte, while always filling 16 data words.
    for (uint8_t count : {0, 1, 0xff}) {
        SCOPED_TRACE(count);
        driver.ServeControl(kMcsrControl, [count](const ztk_sim::SimControlCall&, std::vector<uint8_t>& record) {
            uint32_t base = 0;
            // The request's base address sits little-endian at record offset 500.
            std::memcpy(&base, record.data() + 500, sizeof(base));
            // The register image starts at record byte 1; byte 0 is the write flag.
            uint8_t* image = record.data() + 1;
            image[11] = count;
            for (uint32_t i = 0; i < 16; ++i) {
                // The word value encodes the request's base address plus the word index, so the
                // expected words reveal which request answered. Base 0x100004 answers 0xfeed0004
                // onwards, base 0x100014 answers 0xfeed0014 onwards.
                const uint32_t value = 0xfeed0000 + (base & 0xffff) + i;
                for (int byte = 0; byte < 4; ++byte) {
                    // Data words go into the image big-endian from image byte 16, four bytes each.
                    image[16 + 4 * i + byte] = static_cast<uint8_t>(value >> (24 - 8 * byte));
                }
            }
            return TQ_OK;
        });
        uint32_t words[6] = {};
        ASSERT_EQ(device->Read(0x100004, 24, words), 24);
        // A 24-byte read from 0x100004 takes four words from the request at 0x100004. The
        // remaining two come from a second request at 0x100014, which is 0x100004 + 16.
        EXPECT_THAT(words, ::testing::ElementsAre(0xfeed0004, 0xfeed0005, 0xfeed0006, 0xfeed0007, 0xfeed0014,
                                                  0xfeed0015));
    }
}

TEST_F(RmDriverDeviceCrTest, AFailingReadPrintsOneLineAndReturnsZero)
{
    auto device = Open("gpu1");
    // The CR control now fails. Read reports 0 bytes instead of throwing and writes the status
    // text as a stdout line.
    driver.ServeControl(kMcsrControl,
                        [](const ztk_sim::SimControlCall&, std::vector<uint8_t>&) { return TQ_ERR_INVALID_OFFSET; });
    uint32_t word = 0x12345678;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(device->Read(0x100000, 4, &word), 0);
    std::string printed = ::testing::internal::GetCapturedStdout();
    std::istringstream stream(printed);
    std::vector<std::string> lines;
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    // The line holds the status description followed by its name in brackets; the destination
    // stays untouched.
    EXPECT_THAT(lines, ::testing::Contains("cr read failed: The offset passed is not valid [TQ_ERR_INVALID_OFFSET]"));
    EXPECT_EQ(word, 0x12345678u);
}

TEST_F(RmDriverDeviceCrTest, WritesAreRefusedWithoutAnyDriverCall)
{
    auto device = Open("gpu1");
    // Every control the driver has recorded so far, the open's included; the write must add none.
    const size_t before = driver.Controls().size();
    uint32_t word = 1;
    try {
        device->Write(0x100000, 4, &word);
        FAIL();
    } catch (const ztk_core::ZtkGeneralException& error) {
        EXPECT_STREQ(error.what(), "CrSpace Write is not implemented for RM Driver Device!\n");
    }
    EXPECT_EQ(driver.Controls().size(), before);
}

TEST_F(RmDriverDeviceCrTest, RegisterAccessGoesThroughTheTranslatorsOnTheSubdevice)
{
    auto device = Open("gpu1");
    uint8_t image[80] = {};
    image[5] = 0x10;   // base address 0x100000, big-endian from byte 4
    image[11] = 0x01;  // word count 1 (bits 87..95)
    int32_t status = -1;
    // The image is 80 bytes, the MCSR image size. The call goes to the subdevice as exactly one
    // control, and the answer is unpacked back into the image.
    device->AccessRegisterGet(reinterpret_cast<uint32_t*>(image), sizeof(image), kMcsr, status);
    EXPECT_EQ(status, 0);
    auto calls = ControlsOf(kMcsrControl);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].object, kSubdevice);
    // Byte 16 is the high byte of word 0, 0xc0de0000, and byte 19 its low byte.
    EXPECT_EQ(image[16], 0xc0);  // data word 0, big-endian
    EXPECT_EQ(image[19], 0x00);
}

TEST_F(RmDriverDeviceCrTest, TheDeviceAccessLibraryOpensAGpuNodeNameThroughThisClass)
{
    // The device library is opened with /etc/ztk replaced by an empty tmpfs in the sandbox.
    sandbox->Tmpfs("/etc/ztk");
    mfile* mf = mdev_open("/dev/dvk/varel12289_00.65.00_gpu1");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, ACCESS_GPU_RM);
    uint32_t value = 0;
    // Address 0x100008 is word 2 of the filled range, so the word read is 0xc0de0002.
    EXPECT_EQ(mread4(mf, 0x100008, &value), 4);
    EXPECT_EQ(value, 0xc0de0002u);
    std::array<uint32_t, 8> words {};
    // 32 bytes is eight words, the last being 0xc0de0007.
    EXPECT_EQ(mread4_block(mf, 0x100000, words.data(), 32), 32);
    EXPECT_EQ(words[7], 0xc0de0007u);
    // The library turns the device's refused CR write into -1.
    EXPECT_EQ(mwrite4(mf, 0x100000, 1), -1);

    // Registers reach the translators: the CR-space register itself, by id.
    uint8_t image[80] = {};
    image[5] = 0x10;   // base address 0x100000
    image[11] = 0x02;  // two words
    int status = -1;
    // Both sizes passed are the 80-byte image; status receives the register status, 0 on success.
    EXPECT_EQ(maccess_reg(mf, kMcsr, 1, image, sizeof(image), sizeof(image), sizeof(image), &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(image[20], 0xc0);
    // Two words were asked for, so image bytes 20..23 hold word 1, 0xc0de0001, big-endian.
    EXPECT_EQ(image[23], 0x01);  // word 1 of the answer
    EXPECT_EQ(mdev_close(mf), 0);
    // Closing the library handle destroys the device object and frees its client.
    EXPECT_EQ(driver.Clients(), 0);
}

// ---- the performance monitor ----

class RmDriverPerfmonTest : public RmDriverDeviceTest {
protected:
    // Handles under which InitPerfmon allocates the record memory, the byte-count memory and the
    // profiler. The tests check for these objects in the driver.
    static constexpr uint32_t kRecordsMemory = 0xde000004;
    static constexpr uint32_t kBytesMemory = 0xde000005;
    static constexpr uint32_t kProfiler = 0xde000003;
    // "gpu0" opens the first card, index 0 of kCards, whose perfmon state the driver exposes under
    // this index.
    static constexpr int kCard = 0;

    std::unique_ptr<RmDriverDevice> device;
    // Addresses of the two mappings InitPerfmon returns, stored as integers. records is the stream
    // buffer; bytes is the word the GPU writes its byte count to.
    uint64_t records = 0;
    uint64_t bytes = 0;

    void SetUp() override
    {
        RmDriverDeviceTest::SetUp();
        device = Open("gpu0");
    }
    void TearDown() override
    {
        // The device must go before the mapping count is checked, because destroying it is what
        // removes the remaining mappings.
        device.reset();
        EXPECT_EQ(driver.DriverMappings(), 0);
        RmDriverDeviceTest::TearDown();
    }

    // One collection pass as the trace tool makes it: the records between
    // the answered position and the bytes available.
    std::vector<uint64_t> Pass(uint64_t& consumed)
    {
        uint64_t available = 0;
        uint64_t position = 0;
        uint64_t unused = 0;
        // The first exchange fills available with the bytes ready and position with the offset of
        // the first unread record in the buffer.
        device->UpdateGetPut(false, false, true, available, consumed, position);
        // The second exchange, with all three flags set, passes consumed back to the driver; its
        // position output is not used.
        device->UpdateGetPut(true, true, true, available, consumed, unused);
        const auto* start = reinterpret_cast<const uint64_t*>(records + position);
        // The bytes just handed out are reported consumed on the next pass, not this one, so their
        // room in the buffer stays held until then.
        consumed = available;
        // available / 8 records of 8 bytes each, read straight from the mapped buffer at position.
        return {start, start + available / 8};
    }
};

TEST_F(RmDriverPerfmonTest, SetUpMapsTheStreamAndSendsTheStartProgram)
{
    // Asks for an 8192-byte stream, room for 1024 records.
    device->InitPerfmon(8192, records, bytes);
    EXPECT_NE(records, 0u);
    EXPECT_NE(bytes, 0u);
    EXPECT_TRUE(driver.HasObject(device->GetClientHandle(), kProfiler));
    EXPECT_TRUE(driver.HasObject(device->GetClientHandle(), kRecordsMemory));
    EXPECT_TRUE(driver.HasObject(device->GetClientHandle(), kBytesMemory));
    // Two driver mappings: the record buffer and the byte-count word.
    EXPECT_EQ(driver.DriverMappings(), 2);
    EXPECT_TRUE(driver.Perfmon().Reserved(kCard));
    EXPECT_EQ(driver.Perfmon().Streams(), 1);

    auto programs = ControlsOf(0xB0CC010A);
    ASSERT_EQ(programs.size(), 1u);
    const std::vector<uint8_t>& sent = programs[0].record;
    // 3980 bytes is a 12-byte header plus 124 operations of 32 bytes each, 12 + 32 * 124. The
    // count at offset 0 says 41 of them are used.
    ASSERT_EQ(sent.size(), 3980u);
    uint32_t count = 0;
    std::memcpy(&count, sent.data(), 4);
    EXPECT_EQ(count, 41u);
    auto offsetAt = [&](size_t position) {
        uint32_t offset = 0;
        // Operation n starts at 12 + 32 * n, and its register offset sits 12 bytes into it.
        std::memcpy(&offset, sent.data() + 12 + 32 * position + 12, 4);
        return offset;
    };
    EXPECT_EQ(offsetAt(0), 0x0040415cu);
    EXPECT_EQ(offsetAt(24), 0x002b1100u);
    EXPECT_EQ(offsetAt(27), 0x002b1100u);
    EXPECT_EQ(offsetAt(40), 0x002b111cu);
    EXPECT_EQ(sent[12 + 32 * 24], 0);  // the only read
    // The simulated GPU applied the start program, so this register holds the value the program
    // wrote.
    EXPECT_EQ(driver.Perfmon().Register(kCard, 0x02c80690), 0x00020001u);  // three bytes of one register

    // The stream was sized as asked; the credits name its channel.
    auto streams = ControlsOf(0xB0CC0105);
    ASSERT_EQ(streams.size(), 1u);
    uint64_t size = 0;
    // The stream allocation record carries the requested size, 8192, as 8 bytes at offset 16.
    std::memcpy(&size, streams[0].record.data() + 16, 8);
    EXPECT_EQ(size, 8192u);

    // Teardown sends a second, 9-operation program, releases the reservation and the stream, frees
    // both memory objects and unmaps them.
    device->TerminatePerfmon(records, bytes);
    programs = ControlsOf(0xB0CC010A);
    ASSERT_EQ(programs.size(), 2u);
    std::memcpy(&count, programs[1].record.data(), 4);
    EXPECT_EQ(count, 9u);
    EXPECT_FALSE(driver.Perfmon().Reserved(kCard));
    EXPECT_EQ(driver.Perfmon().Streams(), 0);
    EXPECT_FALSE(driver.HasObject(device->GetClientHandle(), kRecordsMemory));
    EXPECT_FALSE(driver.HasObject(device->GetClientHandle(), kBytesMemory));
    EXPECT_EQ(driver.DriverMappings(), 0);
    EXPECT_EQ(driver.Perfmon().Register(kCard, 0x002b111c), 0u);  // the monitor is off
}

TEST_F(RmDriverPerfmonTest, TheStreamDeliversTheMonitorsRecordsThroughTheMapping)
{
    device->InitPerfmon(8192, records, bytes);
    uint64_t consumed = 0;
    // Nothing has been emitted yet, so the first pass returns no records.
    EXPECT_TRUE(Pass(consumed).empty());

    std::vector<uint64_t> first;
    for (uint64_t i = 0; i < 1000; ++i) {
        first.push_back(0x1000000000000000ull | i);
    }
    // 1000 records of 8 bytes fill 8000 of the 8192 bytes.
    ASSERT_EQ(driver.EmitPmaRecords(kCard, first), 1000u);
    EXPECT_EQ(Pass(consumed), first);
    // The byte-count word in the second mapping holds the total the GPU wrote, 1000 * 8.
    EXPECT_EQ(*reinterpret_cast<const uint64_t*>(bytes), 8000u);  // the count the GPU wrote

    EXPECT_TRUE(Pass(consumed).empty());

    // The next records run past the end of the buffer: the rest comes on the next pass.
    std::vector<uint64_t> second;
    for (uint64_t i = 0; i < 100; ++i) {
        second.push_back(0x2000000000000000ull | i);
    }
    ASSERT_EQ(driver.EmitPmaRecords(kCard, second), 100u);
    std::vector<uint64_t> got = Pass(consumed);
    // The buffer's tail holds only 24 records, (8192 - 8000) / 8. The first pass returns those 24,
    // and the next returns the other 76, which wrapped to offset 0.
    ASSERT_EQ(got.size(), 24u);
    std::vector<uint64_t> rest = Pass(consumed);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, second);

    // Records delivered hold their room until an exchange reports them consumed.
    EXPECT_EQ(driver.EmitPmaRecords(kCard, std::vector<uint64_t>(1024, 5)), (8192u - 76 * 8) / 8);
    device->TerminatePerfmon(records, bytes);
}

TEST_F(RmDriverPerfmonTest, AFailedExchangeLeavesTheCallersValuesAlone)
{
    device->InitPerfmon(8192, records, bytes);
    // 0xB0CC0109 is the exchange control UpdateGetPut sends; failing it must throw with the status
    // text.
    driver.ServeControl(0xB0CC0109,
                        [](const ztk_sim::SimControlCall&, std::vector<uint8_t>&) { return TQ_ERR_INVALID_STATE; });
    uint64_t available = 77;
    uint64_t position = 88;
    try {
        device->UpdateGetPut(true, true, true, available, 0, position);
        FAIL();
    } catch (const ztk_core::ZtkGeneralException& error) {
        EXPECT_EQ(std::string(error.what()),
                  std::string("UpdateGetPut failed, status ") + tqstatusToString(TQ_ERR_INVALID_STATE) + "\n");
    }
    // On failure neither output is written: the sentinels 77 and 88 stay.
    EXPECT_EQ(available, 77u);
    EXPECT_EQ(position, 88u);
    device->TerminatePerfmon(records, bytes);
}

TEST_F(RmDriverPerfmonTest, AFailedSetUpIsUndoneAndCanBeTriedAgain)
{
    // 0xB0CC0107 is the stream bind. Failing it must undo the profiler, memories, reservation,
    // stream and mappings made before it.
    driver.ServeControl(0xB0CC0107,
                        [](const ztk_sim::SimControlCall&, std::vector<uint8_t>&) { return TQ_ERR_STATE_IN_USE; });
    try {
        device->InitPerfmon(8192, records, bytes);
        FAIL();
    } catch (const ztk_core::ZtkGeneralException& error) {
        EXPECT_EQ(std::string(error.what()),
                  std::string("PMA Stream Bind failed, status ") + tqstatusToString(TQ_ERR_STATE_IN_USE) + "\n");
    }
    EXPECT_EQ(records, 0u);
    EXPECT_FALSE(driver.HasObject(device->GetClientHandle(), kProfiler));
    EXPECT_FALSE(driver.HasObject(device->GetClientHandle(), kRecordsMemory));
    EXPECT_FALSE(driver.HasObject(device->GetClientHandle(), kBytesMemory));
    EXPECT_FALSE(driver.Perfmon().Reserved(kCard));
    EXPECT_EQ(driver.Perfmon().Streams(), 0);
    EXPECT_EQ(driver.DriverMappings(), 0);

    // A null handler returns the control to the driver's own serving, so the same device can set
    // up the monitor again.
    driver.ServeControl(0xB0CC0107, nullptr);
    device->InitPerfmon(8192, records, bytes);
    EXPECT_NE(records, 0u);
    device->TerminatePerfmon(records, bytes);
}

TEST_F(RmDriverPerfmonTest, ATornDownMonitorCanBeSetUpAgain)
{
    device->InitPerfmon(8192, records, bytes);
    // A second set-up while the first stands is refused and leaves it working.
    uint64_t otherRecords = 0;
    uint64_t otherBytes = 0;
    // The second InitPerfmon throws, leaves its outputs at 0, and does not disturb the first
    // stream, which still delivers record 41.
    EXPECT_THROW(device->InitPerfmon(8192, otherRecords, otherBytes), ztk_core::ZtkGeneralException);
    EXPECT_EQ(otherRecords, 0u);
    ASSERT_EQ(driver.EmitPmaRecords(kCard, {41}), 1u);
    uint64_t first = 0;
    EXPECT_EQ(Pass(first), std::vector<uint64_t> {41});
    device->TerminatePerfmon(records, bytes);
    // After teardown, a new set-up with a different size, 4096 bytes, works on the same device.
    device->InitPerfmon(4096, records, bytes);
    ASSERT_EQ(driver.EmitPmaRecords(kCard, {42}), 1u);
    uint64_t consumed = 0;
    EXPECT_EQ(Pass(consumed), std::vector<uint64_t> {42});
    device->TerminatePerfmon(records, bytes);
}

TEST_F(RmDriverPerfmonTest, TheObjectGoingFreesAStreamStillRunning)
{
    device->InitPerfmon(8192, records, bytes);
    // No TerminatePerfmon: destroying the device alone must free the client, release the
    // reservation and end the stream.
    device.reset();
    EXPECT_EQ(driver.Clients(), 0);
    EXPECT_FALSE(driver.Perfmon().Reserved(kCard));
    EXPECT_EQ(driver.Perfmon().Streams(), 0);
}

TEST_F(RmDriverPerfmonTest, FreeingTheChannelWithoutTheRecordBufferKeepsThatMemory)
{
    // The steps InitPerfmon chains together, called one by one so the channel can be freed with a
    // null record buffer.
    device->AllocateProfiler();
    device->ReserveHWPerfmon(false);
    void* recordBuffer = nullptr;
    void* bytesBuffer = nullptr;
    device->AllocPmaChannel(8192, recordBuffer, bytesBuffer);
    // With a null record buffer only the byte-count memory is freed; the stream ends, and the
    // record memory object stays allocated.
    device->FreePmaChannel(nullptr, bytesBuffer);
    EXPECT_EQ(driver.Perfmon().Streams(), 0);
    EXPECT_TRUE(driver.HasObject(device->GetClientHandle(), kRecordsMemory));
    EXPECT_FALSE(driver.HasObject(device->GetClientHandle(), kBytesMemory));
}

TEST_F(RmDriverPerfmonTest, RegisterProgramsLongerThanTheRecordAreRefused)
{
    device->AllocateProfiler();
    device->ReserveHWPerfmon(false);
    // 125 operations are one more than the 124 that fit in the 3980-byte record, so ExecRegops
    // throws before sending anything.
    std::vector<ztk_core::TQ2080_CTRL_GPU_REG_OP> ops(125, {ztk_core::kRegOpRead32, 0, 0, 0x1000, 0, 0, 0, ~0u});
    bool flag = false;
    EXPECT_THROW(device->ExecRegops(ops, 0, flag), ztk_core::ZtkGeneralException);
    EXPECT_TRUE(ControlsOf(0xB0CC010A).empty());

    // 124 operations fill the record exactly.
    ops.resize(124);
    ops[3] = {ztk_core::kRegOpWrite32, 0, 0, 0x1000, 0, 0xabcd, 0, 0xffff};
    ops[7] = {7, 0, 0, 0x1000, 0, 0, 0, 0};  // no operation the GPU knows
    // Op 3 writes 0xabcd under mask 0xffff to offset 0x1000, and the reads around it show the
    // order. With op 7 among the operations, the call is expected to set flag.
    device->ExecRegops(ops, 0, flag);
    EXPECT_TRUE(flag);
    // The read after the write sees 0xabcd, and the read before it sees 0: the operations run in
    // list order.
    EXPECT_EQ(ops[4].value, 0xabcdu);  // read back after the write
    EXPECT_EQ(ops[2].value, 0u);
}

// ---- discovery ----

TEST_F(RmDriverDeviceTest, DiscoveryWalksTheProbedGpusInOrder)
{
    uint32_t client = 0;
    ztk_core::AllocateClient(client);
    ztk_core::TQ0000_CTRL_GPU_GET_PROBED_IDS_PARAMS probed {};
    ztk_core::ProbeGpus(client, probed);
    ASSERT_EQ(ztk_core::ProbedGpuCount(probed), 3u);
    // The handles grow by j each pass: device 0xde000001, 0xde000002, 0xde000004 and subdevice
    // 0xde000002, 0xde000003, 0xde000005. Pass 1's device reuses pass 0's subdevice handle, which
    // is possible only because that subdevice was freed first.
    uint32_t device = 0xde000001;
    uint32_t subdevice = 0xde000002;
    std::vector<uint32_t> accepted;
    for (uint32_t j = 0; j < 3; ++j) {
        device += j;
        subdevice += j;
        ztk_core::RmProbedGpu gpu = ztk_core::ExamineProbedGpu(client, device, subdevice, j, probed.gpuIds[j]);
        EXPECT_EQ(gpu.gpuId, kCards[j].gpuId);
        EXPECT_EQ(gpu.pciInfo.bus, kCards[j].bus);
        EXPECT_EQ(gpu.pciDeviceId, kCards[j].pciDeviceId);
        if (gpu.accepted) {
            accepted.push_back(gpu.position);
        }
        // Only the subdevice is freed per pass; the device objects remain until the client is
        // freed.
        EXPECT_EQ(TqRmFree(client, device, subdevice), TQ_OK);
    }
    // Probed positions 0 and 2 are accepted; the middle card (0x1234) is not.
    EXPECT_EQ(accepted, (std::vector<uint32_t> {0, 2}));
    // 0xde000004 is the last pass's device handle, still present.
    EXPECT_TRUE(driver.HasObject(client, 0xde000004));  // device objects stay
    // Freeing the client by its own handle removes everything under it.
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
}

TEST_F(RmDriverDeviceTest, ProbedListsEndAtTheirEndMark)
{
    ztk_core::TQ0000_CTRL_GPU_GET_PROBED_IDS_PARAMS probed {};
    for (uint32_t& id : probed.gpuIds) {
        id = 0x42;
    }
    // With no end mark, the count is the whole array, 32 entries.
    EXPECT_EQ(ztk_core::ProbedGpuCount(probed), 32u);
    // An end mark at index 5 cuts the count to 5; one at index 0 gives 0.
    probed.gpuIds[5] = ztk_core::kRmNoGpuId;
    EXPECT_EQ(ztk_core::ProbedGpuCount(probed), 5u);
    probed.gpuIds[0] = ztk_core::kRmNoGpuId;
    EXPECT_EQ(ztk_core::ProbedGpuCount(probed), 0u);
}

TEST_F(RmDriverDeviceTest, TheGpuFilesThatOpenAreKeptUntilClosed)
{
    std::vector<std::ifstream*> files;
    // With no matching files in the sandbox's /dev, nothing opens.
    EXPECT_EQ(ztk_core::InitRmDriverDeviceFiles(files), 0);
    sandbox->WriteFile("/dev/tharvo0", "");
    sandbox->WriteFile("/dev/tharvo1", "");
    // Two files created in the sandbox's /dev, so two streams are opened and kept in the vector.
    EXPECT_EQ(ztk_core::InitRmDriverDeviceFiles(files), 2);
    EXPECT_EQ(files.size(), 2u);
    ztk_core::CloseRmDriverDeviceFiles(files);
    // Closing releases the streams and empties the vector.
    EXPECT_TRUE(files.empty());
    unlink("/dev/tharvo0");
    unlink("/dev/tharvo1");
}

}  // namespace
}  // namespace ztk_test
