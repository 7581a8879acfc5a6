// The in-band device against the simulated fabric behind the stand-in MAD
// library: names, the choice of config-space MADs, CR words and blocks
// (across the end of 24-bit addresses), register access on each transport
// with its fall-backs, MAD statuses and lost MADs, and the library's loading.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <set>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "tests/sim/mad/InbandRig.h"
#include "tests/support/FileContent.h"
#include "tests/support/MountSandbox.h"
#include "ztk_core/device/DeviceFactory.h"
#include "ztk_core/device/DeviceWrapper.h"
#include "ztk_core/device/ib/IBDevice.h"
#include "ztk_core/ztk_core_utils/ZtkGeneralException.h"

namespace {

using ztk_core::IBDevice;
using ztk_sim::DeviceModel;
using ztk_sim::InbandRig;
using ztk_sim::MadRecord;

// The model answers this word at 0xF0014, and tests read it back there to show that a device
// reached the model.
constexpr uint32_t kIdWord = 0x0001021e;
constexpr uint32_t kCrSize = 0x2000000; // past 24-bit addresses
// This is the management class that config-space and register MADs use in these tests, while SMPs
// are counted under class 0x01.
constexpr uint8_t kVendorClass = 0x0A;

// Each test gets a fresh sandbox, model and rig. The model is held shared so a test can poke and
// peek the CR space the rig's node serves after the rig exists, and the rig is built only once the
// library check in SetUp passes.
class IBDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test fails before any rig is built when the simulated MAD library is not first on
        // the library path, and the message names the directory to put there.
        ASSERT_TRUE(InbandRig::StandInOnLibraryPath(ZTK_SIM_IBMAD_DIR))
            << "run through CTest, or with LD_LIBRARY_PATH=" ZTK_SIM_IBMAD_DIR;
        rig = std::make_unique<InbandRig>(sandbox, model);
    }

    std::unique_ptr<IBDevice> Open(const std::string& name)
    {
        // This opens through the factory, as an application would. When the factory yields
        // something other than an IBDevice, the still-owning pointer frees it on return and the
        // caller gets null. Otherwise ownership is released from the base pointer before the typed
        // one takes it, so the object is never owned twice.
        auto device = ztk_core::CreateDevice(name);
        auto* inband = dynamic_cast<IBDevice*>(device.get());
        if (inband == nullptr) {
            return nullptr;
        }
        device.release();
        return std::unique_ptr<IBDevice>(inband);
    }

    // The MADs of a kind sent since the last look.
    std::vector<MadRecord> Sent(uint8_t managementClass, uint16_t attribute)
    {
        // Records are filtered without being cleared, so they pile up until ClearRecords; tests
        // clear just before the operation whose MADs they count.
        std::vector<MadRecord> matching;
        for (const auto& record : rig->node->Records()) {
            if (record.managementClass == managementClass && record.attributeId == attribute) {
                matching.push_back(record);
            }
        }
        return matching;
    }

    void Fill(uint32_t first, uint32_t count)
    {
        // Each word is tagged with its own word index, so the word at address a holds 0xc0000000 +
        // a / 4; Fill(0x1000, 15) leaves 0xc000040E at 0x1038, and any read can be checked from
        // its address alone.
        for (uint32_t i = 0; i < count; ++i) {
            model->Poke(DeviceModel::kCrSpace, first + 4 * i, 0xc0000000 + first / 4 + i);
        }
    }

    ztk_test::MountSandbox sandbox;
    std::shared_ptr<DeviceModel> model = std::make_shared<DeviceModel>(kIdWord, kCrSize);
    std::unique_ptr<InbandRig> rig;
};

// ---- names and opening ----

TEST_F(IBDeviceTest, NameForms)
{
    // LIDs 7 and 12 and the two routes make every name form below reach the same node.
    for (int lid : {7, 12}) {
        rig->fabric.AddLid(lid, rig->node);
    }
    rig->fabric.AddRoute("0,1,3", rig->node);
    rig->fabric.AddRoute("0,2", rig->node);
    // LID forms give type 0 and directed routes type 1, the route's dots come back as commas in
    // Destination, and the CA name is the field after the first comma.
    const struct {
        const char* name;
        const char* destination;
        const char* ca;
        int port;
        int type;
    } cases[] = {
        {"lid-12", "12", "", 0, 0},
        {"lid-12,dev0,2", "12", "dev0", 0, 0},
        {"tql-7", "7", "", 0, 0},
        {"/dev/dvk/iblid-7", "7", "", 0, 0},
        {"ibdr-0.1.3,dev0,1", "0,1,3", "dev0", 1, 1},
        {"ibdr-0.2", "0,2", "", 0, 1},
    };
    // Each device is destroyed at the end of its iteration, which is why no port stays open after
    // the loop.
    for (const auto& c : cases) {
        auto device = Open(c.name);
        ASSERT_NE(device, nullptr) << c.name;
        EXPECT_EQ(device->Destination(), c.destination) << c.name;
        EXPECT_EQ(device->CaName(), c.ca) << c.name;
        EXPECT_EQ(device->PortNumber(), c.port) << c.name;
        EXPECT_EQ(device->DestinationType(), c.type) << c.name;
        EXPECT_EQ(device->GetCommunicationType(), ztk_core::COMM_INBAND) << c.name;
    }
    EXPECT_EQ(rig->fabric.OpenPorts(), 0) << "every device closed its port";
    // Index 4 is the fifth port opened, that of "ibdr-0.1.3,dev0,1", whose port field 1 reached
    // the fabric.
    EXPECT_EQ(rig->fabric.Ports()[4].portNumber, 1);

    // Both malformed names must throw from construction, and neither may leave a port open.
    try {
        ztk_core::CreateDevice("ibdr-0.1,dev0,x");
        ADD_FAILURE() << "a port that is no number";
    } catch (const ztk_core::ZtkGeneralException&) {
    }
    try {
        IBDevice("/dev/dvk/zq4123_pci_cr0", ztk_core::COMM_INBAND);
        ADD_FAILURE() << "a name without a destination";
    } catch (const ztk_core::ZtkGeneralException&) {
    }
    EXPECT_EQ(rig->fabric.OpenPorts(), 0);
}

TEST_F(IBDeviceTest, FailedOpensLeaveNothingOpen)
{
    const struct {
        const char* name;
        const char* message;
    } cases[] = {
        {"lid-5,dev9", "Failed to open ib port.\n"},     // no such CA
        {"lid-0x10000", "ib_resolve_portid failed."},   // not a LID
    };
    for (const auto& c : cases) {
        void* device = nullptr;
        // Each bad name is tried through both entry points: the flat wrapper reports -1 and the
        // factory throws the exact text. A CA that does not exist fails when the port opens, and a
        // value above 0xFFFF fails when the destination is resolved.
        EXPECT_EQ(device_wrapper_create(c.name, &device), -1) << c.name;
        try {
            ztk_core::CreateDevice(c.name);
            ADD_FAILURE() << c.name;
        } catch (const ztk_core::ZtkGeneralException& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        EXPECT_EQ(rig->fabric.OpenPorts(), 0) << c.name;
    }
}

// A destination that answers config-space MADs of class 0x0A is reached by
// them alone: 224 bytes a MAD, and never an SMP.
TEST_F(IBDeviceTest, GmpDestination)
{
    void* device = nullptr;
    // Creation itself sends one config-space MAD, method 1, with modifier 0x0F010014, which in the
    // layout the block tests trace is one word at 0xF0014.
    ASSERT_EQ(device_wrapper_create("lid-5", &device), ztk_core::COMM_INBAND);
    EXPECT_EQ(device_wrapper_get_max_block_size(device), 224);
    auto hwId = Sent(kVendorClass, 0x50);
    ASSERT_EQ(hwId.size(), 1u);
    EXPECT_EQ(hwId[0].attributeModifier, 0x0F010014u);
    EXPECT_EQ(hwId[0].method, 1);

    uint32_t word = 0;
    EXPECT_EQ(device_wrapper_read(0xF0014, 4, &word, device), 4);
    EXPECT_EQ(word, kIdWord);
    uint8_t smp[64] = {};
    // mad_get is refused with -1, and nothing of class 0x01 goes out.
    EXPECT_EQ(mad_get(smp, 0xFF53, 0, device), -1) << "no SMPs to this destination";
    EXPECT_TRUE(Sent(0x01, 0xFF53).empty());
    device_wrapper_destroy(device);
    EXPECT_EQ(rig->fabric.OpenPorts(), 0);
}

TEST_F(IBDeviceTest, SmpDestination)
{
    // With config-space GMPs unanswered the device uses SMPs, whose 56-byte payload sets the block
    // size.
    rig->node->answersGmpConfigSpace = false;
    auto device = Open("lid-5");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->GetMaxBlockSize(), 56);
    EXPECT_TRUE(device->SmpUsable());
    Fill(0x1000, 15);
    std::array<uint32_t, 15> words{};
    rig->node->ClearRecords();
    // 60 bytes are 15 words: the first SMP carries 14 words (56 bytes) at 0x1000, giving modifier
    // 0x000E1000 with the count in bits 16 to 23, and the last word goes alone at 0x1038, giving
    // 0x00011038.
    EXPECT_EQ(device->Read(0x1000, 60, words.data()), 60);
    auto sent = Sent(0x01, 0xFF50);
    ASSERT_EQ(sent.size(), 2u) << "56 bytes a MAD";
    EXPECT_EQ(sent[0].attributeModifier, 0x000E1000u);
    EXPECT_EQ(sent[1].attributeModifier, 0x00011038u);
    for (uint32_t i = 0; i < words.size(); ++i) {
        EXPECT_EQ(words[i], 0xc0000000 + 0x1000 / 4 + i) << i;
    }
    // A raw SMP travels as it is, 64 bytes out and in.
    uint8_t data[64] = {};
    EXPECT_EQ(device->SendSmpMad(data, 0xFF53, 0, 1), 0);
    EXPECT_EQ(data[3], 1) << "the largest semaphore address";
}

// ---- CR space ----

TEST_F(IBDeviceTest, GmpPacketsAndModes)
{
    auto device = Open("lid-5");
    ASSERT_NE(device, nullptr);
    // 113 words are two full 224-byte MADs plus one word, for the second read.
    Fill(0x10000, 113);
    std::vector<uint32_t> words(113);
    rig->node->ClearRecords();
    // 448 bytes are 112 words, or two MADs of 0x38 = 56 words. The count sits in bits 16 to 23
    // with the address split around it: 0x10000 puts 0x01 in the top byte and 0x0000 at the
    // bottom, and the second packet starts 0xE0 = 224 bytes on.
    EXPECT_EQ(device->Read(0x10000, 448, words.data()), 448);
    auto sent = Sent(kVendorClass, 0x50);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].attributeModifier, 0x01380000u);
    EXPECT_EQ(sent[1].attributeModifier, 0x013800E0u);
    rig->node->ClearRecords();
    // Four more bytes need a third MAD of one word at 0x101C0 = 0x10000 + 448.
    EXPECT_EQ(device->Read(0x10000, 452, words.data()), 452);
    sent = Sent(kVendorClass, 0x50);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].attributeModifier, 0x010101C0u);
    EXPECT_EQ(words[112], 0xc0000000 + 0x10000 / 4 + 112);

    // Past 24-bit addresses the words travel as address/data/mask records.
    model->Poke(DeviceModel::kCrSpace, 0x1000000, 0x11);
    model->Poke(DeviceModel::kCrSpace, 0x1000004, 0x22);
    rig->node->ClearRecords();
    // Modifier 0x00820000 sets bit 23 with a count of 2. From byte 32 of the MAD each word is a
    // 12-byte record of big-endian address (0x1000000, then 0x1000004), data (zero on a read) and
    // an all-ones mask.
    EXPECT_EQ(device->Read(0x1000000, 8, words.data()), 8);
    sent = Sent(kVendorClass, 0x50);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].attributeModifier, 0x00820000u);
    const std::vector<uint8_t> records(sent[0].sent.begin() + 32, sent[0].sent.begin() + 56);
    EXPECT_EQ(records, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff,
                                             1, 0, 0, 4, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}));
    EXPECT_EQ(words[0], 0x11u);
    EXPECT_EQ(words[1], 0x22u);
}

// Every packet fits its MAD, on both transports, however a request lies
// against the end of 24-bit addresses; words read back as written.
TEST_F(IBDeviceTest, BlocksAcrossTheEndOf24BitAddresses)
{
    // The loop runs once over GMP with 224-byte packets and once over SMP with 56-byte ones.
    for (bool gmp : {true, false}) {
        rig->node->answersGmpConfigSpace = gmp;
        auto device = Open("lid-5");
        ASSERT_NE(device, nullptr);
        const uint8_t managementClass = gmp ? kVendorClass : 0x01;
        const uint16_t attribute = gmp ? 0x50 : 0xFF50;
        const size_t room = gmp ? 224 : 56;
        // Each request is 80 words. The starts put all 80, then 16, 48 and 1 of them below
        // 0x1000000, so the request meets the boundary at a different point each time, the first
        // ending just below it.
        for (uint32_t start : {0xFFFE00u, 0xFFFFC0u, 0xFFFF40u, 0xFFFFFCu}) {
            std::vector<uint32_t> source(80);
            // iota gives word i the value start + i, and the model is then peeked at start + 4 * i
            // for that same value.
            std::iota(source.begin(), source.end(), start);
            const std::vector<uint32_t> original = source;
            rig->node->ClearRecords();
            ASSERT_EQ(device->Write(start, 320, source.data()), 320) << std::hex << start;
            EXPECT_EQ(source, original) << "the caller's words stay its own";
            std::vector<uint32_t> back(80);
            ASSERT_EQ(device->Read(start, 320, back.data()), 320) << std::hex << start;
            EXPECT_EQ(back, original) << std::hex << start;
            for (uint32_t i = 0; i < 80; ++i) {
                EXPECT_EQ(model->Peek(DeviceModel::kCrSpace, start + 4 * i), start + i);
            }
            for (const auto& mad : Sent(managementClass, attribute)) {
                // Each modifier is decoded the way the device encodes it: bit 23 marks 12-byte
                // records with a 6-bit count, and otherwise an 8-bit count of 4-byte words; the
                // bytes taken must fit the payload and never be zero.
                const uint32_t modifier = mad.attributeModifier;
                const bool mode2 = (modifier & 0x800000) != 0;
                const size_t count = (modifier >> 16) & (mode2 ? 0x3F : 0xFF);
                EXPECT_LE((mode2 ? 12 : 4) * count, room) << std::hex << start << " " << modifier;
                EXPECT_GT(count, 0u);
            }
        }
    }
}

TEST_F(IBDeviceTest, CrFailures)
{
    auto device = Open("lid-5");
    ASSERT_NE(device, nullptr);
    uint32_t words[2] = {1, 2};
    try {
        // A length that is not a multiple of 4 throws from the method but returns -1 through the
        // wrapper, and the wrapper sends nothing.
        device->Write(0x1000, 6, words);
        ADD_FAILURE() << "a length of 6";
    } catch (const ztk_core::ZtkGeneralException& error) {
        EXPECT_STREQ(error.what(), "Length should be divided by 4.\n");
    }
    rig->node->ClearRecords();
    EXPECT_EQ(device_wrapper_write(0x1000, 6, words, device.get()), -1);
    EXPECT_TRUE(rig->node->Records().empty()) << "nothing sent";

    // A MAD with an error status fails, also where the library hands back
    // its answer beside the status.
    uint32_t word = 0xdeadbeef;
    // The loop runs with the fabric both withholding and handing back answer data beside the error
    // status; reads and writes must fail either way, and the caller's word stays untouched.
    for (bool answerDespiteStatus : {false, true}) {
        rig->fabric.AnswerDespiteStatus(answerDespiteStatus);
        rig->node->InjectStatus(0x1C, 1, 0x50);
        EXPECT_EQ(device->Read(0x1000, 4, &word), -1) << answerDespiteStatus;
        EXPECT_EQ(word, 0xdeadbeefu) << "a failed read delivers nothing";
        rig->node->InjectStatus(0x1C, 1, 0x50);
        EXPECT_EQ(device->Write(0x1000, 4, &word), -1) << answerDespiteStatus;
    }
    rig->fabric.AnswerDespiteStatus(false);
    rig->node->DropNext(3); // every retry
    EXPECT_EQ(device->Read(0x1000, 4, &word), -1);
    EXPECT_EQ(device->Read(0x1000, 4, &word), 4) << "the next MAD is answered";
    EXPECT_EQ(device->Read(kCrSize, 4, &word), -1) << "outside the device's CR space";
}

// ---- registers ----

class IBDeviceRegisterTest : public IBDeviceTest {
protected:
    // The bytes run seed, seed + 1 and so on, wrapping at 256, so images with different seeds
    // differ at every byte.
    std::vector<uint8_t> Pattern(size_t size, uint8_t seed)
    {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<uint8_t>(seed + i);
        }
        return bytes;
    }

    // Register access with a byte image; the image is padded to whole words.
    int32_t Access(IBDevice& device, int method, uint32_t id, std::vector<uint8_t>& image, int32_t& status)
    {
        // The device methods take uint32_t buffers but get the unpadded byte count, and the words
        // are copied back so the caller sees what a get delivered. Method 2 sends and any other
        // value gets.
        std::vector<uint32_t> words((image.size() + 3) / 4);
        std::memcpy(words.data(), image.data(), image.size());
        int32_t rc = method == 2 ? device.AccessRegisterSend(words.data(), static_cast<uint32_t>(image.size()), id,
                                                             status)
                                 : device.AccessRegisterGet(words.data(), static_cast<uint32_t>(image.size()), id,
                                                            status);
        std::memcpy(image.data(), words.data(), image.size());
        return rc;
    }

    // The register transports the MADs since the last look went over.
    std::vector<std::string> Transports()
    {
        // Unlike Sent, this clears the records, so each call reports only the MADs since the
        // previous call, and calls whose result is ignored just reset. GMP names take byte 33 of
        // the sent MAD, which reads 0 and 1 for the two chunks of a 300-byte image.
        std::vector<std::string> names;
        for (const auto& record : rig->node->Records()) {
            if (record.attributeId == 0xFF52) {
                names.push_back(record.managementClass == kVendorClass ? "class A" : "SMP");
            } else if (record.attributeId == 0x51) {
                names.push_back("GMP " + std::to_string(record.sent[33]));
            } else if (record.attributeId == 0x17) {
                names.push_back("general info");
            }
        }
        rig->node->ClearRecords();
        return names;
    }
};

TEST_F(IBDeviceRegisterTest, SmpDestination)
{
    rig->node->answersGmpConfigSpace = false;
    // The first GET is served by exactly one SMP.
    rig->registers->SetRegister(0x9065, Pattern(44, 0x10));
    auto device = Open("lid-5");
    ASSERT_NE(device, nullptr);
    rig->node->ClearRecords();

    std::vector<uint8_t> image(44);
    int32_t status = -1;
    EXPECT_EQ(Access(*device, 1, 0x9065, image, status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(image, Pattern(44, 0x10));
    EXPECT_EQ(Transports(), std::vector<std::string>{"SMP"});

    image = Pattern(44, 0x80);
    EXPECT_EQ(Access(*device, 2, 0x9065, image, status), 0);
    EXPECT_EQ(rig->registers->Register(0x9065), Pattern(44, 0x80));
    auto sent = rig->node->Records();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, 2) << "both methods travel as SMP Set";
    EXPECT_EQ(sent[0].sent[64 + 16], 0x18) << "Reg TLV len 12";
    Transports();

    // Registers 0x9060 to 0x9064 never go by SMP, those around them do; this
    // destination has nothing else for them.
    rig->node->registerMadsCapable = false;
    const struct {
        uint32_t id;
        bool bySmp;
    } boundary[] = {{0x905F, true}, {0x9060, false}, {0x9061, false}, {0x9064, false}, {0x9065, true}};
    for (const auto& row : boundary) {
        SCOPED_TRACE(testing::Message() << std::hex << row.id);
        rig->registers->SetRegister(row.id, Pattern(44, 0));
        image = Pattern(44, 0x21);
        EXPECT_EQ(Access(*device, 2, row.id, image, status), row.bySmp ? 0 : 258);
        const auto transports = Transports();
        EXPECT_EQ(std::count(transports.begin(), transports.end(), "SMP"), row.bySmp ? 1 : 0);
        EXPECT_EQ(rig->registers->Register(row.id), row.bySmp ? Pattern(44, 0x21) : Pattern(44, 0));
    }
}

TEST_F(IBDeviceRegisterTest, CapableGmpDestination)
{
    rig->registers->SetRegister(0x9020, Pattern(300, 1));
    rig->registers->SetRegister(0x9021, Pattern(204, 2));
    auto device = Open("lid-5");
    ASSERT_NE(device, nullptr);
    // For the values 1 and 2 that Access passes as method, GMP serves only 1 while class 0x0A
    // serves 2, which is why a 205-byte SET below finds nothing.
    EXPECT_TRUE(device->IsGmpSupported(1));
    EXPECT_FALSE(device->IsGmpSupported(2));
    EXPECT_TRUE(device->IsClassASupported(2));
    // The MADs sent while opening are discarded.
    Transports();

    int32_t status = -1;
    std::vector<uint8_t> image(100);
    EXPECT_EQ(Access(*device, 1, 0x9020, image, status), 0);
    EXPECT_EQ(image, Pattern(100, 1));
    EXPECT_EQ(Transports(), std::vector<std::string>{"class A"});

    // Too large for class 0x0A: chunks of 220 bytes.
    image.assign(300, 0);
    // 300 bytes exceed class 0x0A, so two GMP chunks of 220 and 80 bytes go out.
    EXPECT_EQ(Access(*device, 1, 0x9020, image, status), 0);
    EXPECT_EQ(image, Pattern(300, 1));
    EXPECT_EQ(Transports(), (std::vector<std::string>{"GMP 0", "GMP 1"}));

    // The class 0x0A MAD holds 204 image bytes: a SET of 204 goes there,
    // one of 205 has no transport (GMP carries no SET) and is no success.
    image = Pattern(204, 0x40);
    EXPECT_EQ(Access(*device, 2, 0x9021, image, status), 0);
    EXPECT_EQ(rig->registers->Register(0x9021), Pattern(204, 0x40));
    EXPECT_EQ(Transports(), std::vector<std::string>{"class A"});
    image.assign(205, 0);
    status = -1;
    EXPECT_EQ(Access(*device, 2, 0x9021, image, status), 258);
    EXPECT_TRUE(Transports().empty());
}

// A transport that fails hands on to the next, which starts from a clean
// register status; the caller sees the last attempt's.
TEST_F(IBDeviceRegisterTest, FallBacks)
{
    rig->node->answersGmpConfigSpace = false;
    rig->registers->SetRegister(0x9030, Pattern(40, 3));
    auto device = Open("lid-5");
    ASSERT_NE(device, nullptr);
    Transports();

    // SMP answers a register status, class 0x0A then serves.
    rig->registers->InjectStatus(0x9030, 4);
    std::vector<uint8_t> image(40);
    int32_t status = -1;
    EXPECT_EQ(Access(*device, 1, 0x9030, image, status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(image, Pattern(40, 3));
    EXPECT_EQ(Transports(), (std::vector<std::string>{"SMP", "general info", "class A"}));

    // Every transport fails: SMP, class A, GMP, and SMP again; the last word is SMP's.
    rig->registers->InjectStatus(0x9030, 4, 3);
    // The register answers status 4 on the register-status transports and the GMP MAD carries an
    // error status. The return code stays 0 because the last attempt, SMP, completed, with
    // register status 4.
    rig->node->InjectStatus(0x14, 1, 0x51);
    EXPECT_EQ(Access(*device, 1, 0x9030, image, status), 0);
    EXPECT_EQ(status, 4);
    EXPECT_EQ(Transports(), (std::vector<std::string>{"SMP", "class A", "GMP 0", "SMP"}));

    // A vendor MAD that comes back with a status is a failure, whose register
    // status says why.
    rig->node->answersSmp = false;
    // Without SMP, and with 300 bytes being too many for class 0x0A, GMP is the only transport;
    // its MAD status becomes return 258 with register status 262.
    rig->node->InjectStatus(0x14, 1, 0x51);
    image.assign(300, 0);
    EXPECT_EQ(Access(*device, 1, 0x9030, image, status), 258);
    EXPECT_EQ(status, 262) << "register not supported";
    EXPECT_EQ(Transports(), std::vector<std::string>{"GMP 0"});
}

TEST_F(IBDeviceRegisterTest, MadStatusesAndLostMads)
{
    rig->node->answersGmpConfigSpace = false;
    rig->node->registerMadsCapable = false;
    rig->registers->SetRegister(0x9040, Pattern(16, 0));
    auto device = Open("lid-5");
    ASSERT_NE(device, nullptr);
    std::vector<uint8_t> image(16);
    int32_t status = -1;
    // Two injected MAD statuses come back as return codes 1029 and 1024. With six MADs dropped the
    // access returns 9 with status 0, and the next access goes through.
    rig->node->InjectStatus(0x1C, 2, 0xFF52);
    EXPECT_EQ(Access(*device, 1, 0x9040, image, status), 1029);
    rig->node->InjectStatus(0x11, 2, 0xFF52);
    EXPECT_EQ(Access(*device, 1, 0x9040, image, status), 1024);
    rig->node->DropNext(6);
    EXPECT_EQ(Access(*device, 1, 0x9040, image, status), 9);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Access(*device, 1, 0x9040, image, status), 0);
}

TEST_F(IBDeviceRegisterTest, Timeouts)
{
    rig->node->answersGmpConfigSpace = false;
    rig->registers->SetRegister(0x9062, Pattern(8, 0));
    rig->registers->SetRegister(0x9040, Pattern(8, 0));
    auto device = Open("lid-5");
    ASSERT_NE(device, nullptr);
    std::vector<uint8_t> image(8);
    int32_t status = -1;
    // The results are ignored, since only the timeouts given to the port matter. 0x9062 and 0x9040
    // get different ones, and MCC_EXT_TIMEOUT, merely present and empty, makes the third access
    // use 8000000.
    Access(*device, 1, 0x9062, image, status);
    Access(*device, 1, 0x9040, image, status);
    setenv("MCC_EXT_TIMEOUT", "", 1);
    Access(*device, 1, 0x9062, image, status);
    unsetenv("MCC_EXT_TIMEOUT");
    EXPECT_EQ(rig->fabric.Ports().back().timeouts, (std::vector<int>{1000, 8000, 1000, 8000000}));
    EXPECT_EQ(rig->node->Records().back().timeoutMs, 8000000) << "the port's timeout governs";
}

// ---- the port and the library ----

TEST_F(IBDeviceTest, PortWithoutSubnetManagementClasses)
{
    // Only class 0x0A opens on this port, so SMPs are unusable and SendSmpMad throws instead of
    // sending, yet register access completes with every MAD on class 0x0A.
    rig->fabric.openableClasses = {0x0A};
    rig->node->answersGmpConfigSpace = false;
    rig->registers->SetRegister(0x9050, std::vector<uint8_t>(40, 7));
    auto device = Open("lid-5");
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(device->SmpUsable());
    uint8_t data[64] = {};
    try {
        device->SendSmpMad(data, 0xFF53, 0, 1);
        ADD_FAILURE();
    } catch (const ztk_core::ZtkGeneralException& error) {
        EXPECT_STREQ(error.what(), "SMP Mads are not supported for this device.\n");
    }
    std::vector<uint32_t> image(10);
    int32_t status = -1;
    EXPECT_EQ(device->AccessRegisterGet(image.data(), 40, 0x9050, status), 0);
    EXPECT_EQ(image[0], 0x07070707u);
    for (const auto& record : rig->node->Records()) {
        EXPECT_EQ(record.managementClass, kVendorClass);
    }
}

TEST_F(IBDeviceTest, DirectedRouteDestination)
{
    // A directed route has no LID, so the register get travels as exactly one class 0x81 MAD of
    // the register attribute.
    rig->fabric.AddRoute("0,4", rig->node);
    rig->registers->SetRegister(0x9040, std::vector<uint8_t>(16, 9));
    auto device = Open("ibdr-0.4");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->GetMaxBlockSize(), 56) << "vendor MADs need a LID";
    std::vector<uint32_t> image(4);
    int32_t status = -1;
    EXPECT_EQ(device->AccessRegisterGet(image.data(), 16, 0x9040, status), 0);
    EXPECT_EQ(image[0], 0x09090909u);
    EXPECT_FALSE(device->IsClassASupported(1)) << "no General Info answer without a LID";
    EXPECT_EQ(Sent(0x81, 0xFF52).size(), 1u);
}

// The loader finds the library only where the test puts it: the system's
// copy is covered, and the stand-in's directory holds what the case needs.
class MadLibraryLoadingTest : public IBDeviceTest {
protected:
    void Provide(const std::vector<std::pair<std::string, std::string>>& files)
    {
        // Each system copy of either soname under the four directories is covered by binding
        // /dev/null over its real path, and the set skips a file reached twice through links. The
        // library directory is then replaced by an empty tmpfs holding only the named files, each
        // written executable and refused if its source reads empty.
        std::set<std::string> covered;
        for (const char* directory : {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib", "/lib"}) {
            for (const char* name : {"libibmad.so.5", "libibmad.so.12"}) {
                char real[PATH_MAX];
                struct stat status {};
                std::string path = std::string(directory) + "/" + name;
                if (stat(path.c_str(), &status) == 0 && realpath(path.c_str(), real) != nullptr &&
                    covered.insert(real).second) {
                    sandbox.Bind("/dev/null", real);
                }
            }
        }
        sandbox.Tmpfs(ZTK_SIM_IBMAD_DIR);
        for (const auto& [source, name] : files) {
            const std::string bytes = ztk_test::FileContent(source);
            ASSERT_FALSE(bytes.empty()) << source;
            sandbox.WriteFile(std::string(ZTK_SIM_IBMAD_DIR) + "/" + name, bytes, 0755);
        }
    }

    // This returns the exception text, or an empty string when creation succeeds, in which case
    // the device is discarded at once.
    std::string CreationFailure()
    {
        try {
            ztk_core::CreateDevice("lid-5");
        } catch (const ztk_core::ZtkGeneralException& error) {
            return error.what();
        }
        return "";
    }
};

TEST_F(MadLibraryLoadingTest, OnlyTheOtherSoname)
{
    // Only the .so.12 library exists, so opening and reading the ID word show that the loader
    // falls back to that soname.
    Provide({{ZTK_SIM_IBMAD12, "libibmad.so.12"}});
    auto device = Open("lid-5");
    ASSERT_NE(device, nullptr);
    uint32_t word = 0;
    EXPECT_EQ(device->Read(0xF0014, 4, &word), 4);
    EXPECT_EQ(word, kIdWord);
}

TEST_F(MadLibraryLoadingTest, NoLibrary)
{
    Provide({});
    EXPECT_EQ(CreationFailure(), "Failed to Load LibIBMad shared object!");
    void* device = reinterpret_cast<void*>(1);
    EXPECT_EQ(device_wrapper_create("lid-5", &device), -1);
}

// Every entry point is required, also the two the device never calls.
TEST_F(MadLibraryLoadingTest, LibraryWithoutAnEntryPoint)
{
    // The partial library lacks smp_set_via, and loading fails before any port is opened.
    Provide({{ZTK_SIM_IBMAD_PARTIAL, "libibmad.so.5"}});
    EXPECT_EQ(CreationFailure(), "Failed to get the function address: smp_set_via");
    EXPECT_TRUE(rig->fabric.Ports().empty());
}

}  // namespace
