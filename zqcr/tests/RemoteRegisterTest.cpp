// Register access on remote handles: servers before version 1.5 carry the
// mailbox's words (ICMD over "R"/"W"/"B"/"U", and "A" for the capability's
// spaces; the tools HCR after the "P" path switch), servers from 1.5 on run
// the whole ICMD command for an "I" request.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/sim/firmware/ServeIcmd.h"
#include "tests/sim/remote/RemoteServer.h"
#include "tools_layouts/zqcr_error_codes.h"
#include "zqcr/tests/RegisterTestSupport.h"
#include "zqcr/tests/RemoteFixture.h"
#include "zqcr/zqcr.h"

namespace {

using ztk_sim::DeviceModel;
using ztk_sim::RemoteServer;
using ztk_sim::SimulatedFirmware;
using zqcr_test::Pattern;

constexpr const char* kDevice = "zq4123_pciconf0";
constexpr uint16_t kRegister = 0x9042;

// One server setup per test case. minor is the server's 1.x minor version, vsec goes both to the
// device's registration and to the ICMD capability spaces, hwId is the model's id word, and
// blockWritable sets the tools HCR option of the same name.
struct Server {
    int minor;
    bool vsec;
    uint32_t hwId;
    bool blockWritable;
};

// Each test calls Open with one Server. Open builds the device model, the firmware over it, the
// server and the client handle, so every case starts from a fresh register file and an empty
// request log.
class RemoteRegisterTest : public zqcr_test::RemoteClientTest, public ::testing::WithParamInterface<Server> {
protected:
    // Open builds in a fixed order: the model, the firmware that serves it, the seeded register,
    // and then the server. The server gets its ICMD executor before Start, and the client opens
    // only once the server is running.
    void Open(Server setup)
    {
        model = std::make_shared<DeviceModel>(setup.hwId);
        ztk_sim::IcmdOptions icmd;
        icmd.capabilitySpaces = setup.vsec;
        ztk_sim::ToolsHcrOptions hcr;
        hcr.blockWritable = setup.blockWritable;
        firmware = std::make_unique<SimulatedFirmware>(model, icmd, hcr);
        // Seeds kRegister with Pattern(16, 0x40). Tests that call Access without an id read these
        // 16 bytes back.
        firmware->registers().SetRegister(kRegister, Pattern(16, 0x40));
        server = std::make_unique<RemoteServer>(RemoteServer::Options{.minor = setup.minor});
        server->AddDevice(kDevice, model, setup.vsec);
        server->SetIcmdExecutor(ztk_sim::ServeIcmdFrom(*firmware));
        server->Start();
        mf = mdev_open(server->Name(kDevice).c_str());
        ASSERT_NE(mf, nullptr) << strerror(errno);
    }

    // mf stays null when Open was never reached or the open failed, so the close is guarded. The
    // base TearDown then resets the environment and the default I2C secondary.
    void TearDown() override
    {
        if (mf != nullptr) {
            mdev_close(mf);
        }
        RemoteClientTest::TearDown();
    }

    // Method 1 reads the register into image and method 2 writes image to it, as the checks after
    // each call show. status is handed on for AccessRegister to fill.
    int Access(int method, std::vector<uint8_t>& image, uint16_t id = kRegister)
    {
        return zqcr_test::AccessRegister(mf, id, method, image, status);
    }

    // The requests of the last access, by their letters.
    std::string Letters()
    {
        // Reduces each request to its first character, or '?' for an empty one. For example,
        // requests {"V", "P", "R 0x000f0014"} give "VPR".
        std::string letters;
        for (const std::string& request : server->Requests()) {
            letters += request.empty() ? '?' : request[0];
        }
        // Clearing here means the next call sees only requests made after this one.
        server->ClearRequests();
        return letters;
    }

    std::shared_ptr<DeviceModel> model;
    // Members are destroyed in reverse order of declaration, so server, declared after firmware,
    // is torn down first and its executor cannot run against a destroyed firmware.
    std::unique_ptr<SimulatedFirmware> firmware;
    std::unique_ptr<RemoteServer> server; // goes before the firmware it calls
    mfile* mf = nullptr;
    int status = -1;
};

TEST_P(RemoteRegisterTest, RegistersOfEverySizeUpToTheLimit)
{
    const Server setup = GetParam();
    Open(setup);
    // The test treats only hwId 0x1f5 as the tools HCR device. Its limit is 268 bytes against 812
    // for ICMD, and the handle must report that limit. For HCR the loop therefore runs sizes 4,
    // 100 and 268 and skips 812.
    const bool hcr = setup.hwId == 0x1f5;
    const int limit = hcr ? 268 : 812;
    EXPECT_EQ(mdev_max_reg_size(mf, 1), limit);
    uint16_t id = 0x9100;
    for (uint32_t size : {4u, 100u, 268u, 812u}) {
        if (size > static_cast<uint32_t>(limit)) {
            continue;
        }
        SCOPED_TRACE(size);
        // ++id gives each size its own register, 0x9101, 0x9102 and so on, so a read can never
        // return an earlier size's contents. Seeding the pattern with the size makes the contents
        // differ between sizes too.
        firmware->registers().SetRegister(++id, Pattern(size, static_cast<uint8_t>(size)));
        std::vector<uint8_t> image(size);
        server->ClearRequests();
        EXPECT_EQ(Access(1, image, id), ME_SUCCESS);
        EXPECT_EQ(image, Pattern(size, static_cast<uint8_t>(size)));
        std::string letters = Letters();
        // ICMD servers from minor 5 on must answer the read with the single "I" request. Every
        // other setup moves the command in pieces and must never use "I".
        if (!hcr && setup.minor > 4) {
            EXPECT_EQ(letters, "I") << "one request runs the whole command";
        } else {
            EXPECT_EQ(letters.find('I'), std::string::npos);
        }
        // Before minor 5, a server with VSEC must be asked to select the capability's ICMD space
        // ('A') at some point during the read.
        if (!hcr && setup.minor <= 4 && setup.vsec) {
            EXPECT_NE(letters.find('A'), std::string::npos) << "the capability's ICMD space";
        }
        // From minor 3 the HCR path starts with the version request and the "P" node switch. The
        // minor 2 case skips this check, matching RemoteGateTest, where a minor 2 switch sends
        // only "V".
        if (hcr && setup.minor > 2) {
            EXPECT_EQ(letters.substr(0, 2), "VP") << "on the paired node";
        }
        std::vector<uint8_t> written = Pattern(size, 0x77);
        image = written;
        EXPECT_EQ(Access(2, image, id), ME_SUCCESS);
        EXPECT_EQ(firmware->registers().Register(id), written);
    }
    // One byte over the limit, for example 269 for HCR, must be refused with
    // ME_REG_ACCESS_SIZE_TOO_LARGE before any request reaches the server.
    std::vector<uint8_t> tooLarge(static_cast<size_t>(limit) + 1);
    server->ClearRequests();
    EXPECT_EQ(Access(1, tooLarge, id), ME_REG_ACCESS_SIZE_TOO_LARGE);
    EXPECT_EQ(Letters(), "");
}

// Each test name is built from the parameters. Server{4, true, 0x20b, true} becomes
// "Minor4VsecIcmd" and Server{7, true, 0x1f5, false} becomes "Minor7VsecHcrPieces". blockWritable
// appears in the name only for HCR cases, which keeps the two minor 7 HCR names distinct.
INSTANTIATE_TEST_SUITE_P(Servers, RemoteRegisterTest,
                         ::testing::Values(Server{4, true, 0x20b, true}, Server{4, false, 0x20b, true},
                                           Server{5, true, 0x20b, true}, Server{7, false, 0x20b, true},
                                           Server{7, true, 0x1f5, true}, Server{7, true, 0x1f5, false},
                                           Server{2, false, 0x1f5, true}),
                         [](const auto& info) {
                             const Server& s = info.param;
                             return "Minor" + std::to_string(s.minor) + (s.vsec ? "Vsec" : "") +
                                    (s.hwId == 0x1f5 ? (s.blockWritable ? "HcrBlock" : "HcrPieces") : "Icmd");
                         });

class RemoteIcmdSpacesTest : public RemoteRegisterTest {
protected:
    // Each request since the last look other than a selection, with the
    // space the server had selected when it came; and the number of
    // selections.
    std::vector<std::string> Served(int& selections)
    {
        std::vector<std::string> served;
        selections = 0;
        for (const std::string& request : server->Requests()) {
            // rfind with position 0 tests for the "A " prefix. A selection only updates the
            // tracked space; it is not itself listed as a served request.
            if (request.rfind("A ", 0) == 0) {
                EXPECT_NE(request.substr(2), serverSpace) << "a selection of the space already selected";
                serverSpace = request.substr(2);
                ++selections;
            } else {
                // Keeps the letter and the first argument, up to the second space, tagged with the
                // current space. For example, "W 0x00000000 0x1" in space 0xa becomes "0xa W
                // 0x00000000". A request without a second space is kept whole, because find
                // returns npos.
                served.push_back(serverSpace + " " + request.substr(0, request.find(' ', 2)));
            }
        }
        server->ClearRequests();
        return served;
    }

    std::string serverSpace = "0x2"; // from the open on
};

// Over the mailbox's words the handle is back in CR space after every access
// in the ICMD or semaphore space, but the server hears of it only with the
// next request: consecutive accesses in one space need no selection between
// them, and every other request is served in the space it always was.
TEST_F(RemoteIcmdSpacesTest, SelectsASpaceOnlyWhenTheNextRequestNeedsAnother)
{
    Open({4, true, 0x20b, true});
    std::vector<uint8_t> image(16);
    int selections = 0;
    server->ClearRequests();
    // This first read also sets the mailbox up, so its requests differ from later ones. Served
    // discards them but brings serverSpace in step with the server.
    ASSERT_EQ(Access(1, image), ME_SUCCESS); // sets the mailbox up too
    Served(selections);
    // The expected per-access trace. The previous access ended with the semaphore release in 0xa,
    // so this one needs four selections: 0x2 for the configuration word, 0xa for the semaphore,
    // 0x3 for the mailbox words, and 0xa again for the release. The same holds on the second pass.
    const std::vector<std::string> command = {
        "0x2 R 0x000b0004", // the static configuration word
        "0xa W 0x00000000", "0xa R 0x00000000", // the semaphore
        "0x3 R 0x00000000", "0x3 W 0x00000000", "0x3 U 0x00100000", "0x3 R 0x00000000",
        "0x3 W 0x00000000", "0x3 R 0x00000000", "0x3 B 0x00100000",
        "0xa W 0x00000000", // the semaphore's release
    };
    for (int get = 0; get < 2; ++get) {
        ASSERT_EQ(Access(1, image), ME_SUCCESS);
        EXPECT_EQ(image, Pattern(16, 0x40));
        // The handle already reports CR space, even though the server is still in 0xa until the
        // next request.
        EXPECT_EQ(mf->address_space, 2);
        EXPECT_EQ(Served(selections), command);
        EXPECT_EQ(selections, 4);
    }

    uint32_t word = 0;
    // From here the raw log is compared instead of Served, whose serverSpace is not updated.
    // Setting a space the server already has sends nothing, so the second set to 3 adds no
    // request. After the refused 0x5, the read at 0 goes out with no new selection.
    EXPECT_EQ(mdev_set_address_space(mf, 2), 0);
    EXPECT_EQ(mread4(mf, 0xf0014, &word), 4);
    EXPECT_EQ(mdev_set_address_space(mf, 3), 0);
    EXPECT_EQ(mdev_set_address_space(mf, 3), 0);
    EXPECT_EQ(mf->address_space, 3);
    EXPECT_EQ(mdev_set_address_space(mf, 5), -1) << "a space the server refuses";
    EXPECT_EQ(mf->address_space, 3);
    EXPECT_EQ(mread4(mf, 0, &word), 4);
    EXPECT_EQ(server->Requests(),
              (std::vector<std::string>{"A 0x2", "R 0x000f0014", "A 0x3", "A 0x5", "R 0x00000000"}));
}

class RemoteIcmdCommandTest : public RemoteRegisterTest {};

TEST_F(RemoteIcmdCommandTest, StatusesAndSyndromesFromTheServer)
{
    // The injected value 0x1abcdef is expected in the handle as 0xabcdef, without its 0x1000000
    // bit. The three failures that follow check the status mapping, and the final success shows
    // that releasing the semaphore leaves no failure behind.
    Open({7, true, 0x20b, true});
    std::vector<uint8_t> image(16);
    firmware->icmd().FailNextCommand(2, 0x1abcdef);
    EXPECT_EQ(Access(1, image), ME_ICMD_INVALID_COMMAND);
    EXPECT_EQ(mf->syndrome, 0xabcdefu);
    firmware->registers().InjectStatus(kRegister, 0x21);
    EXPECT_EQ(Access(1, image), ME_REG_ACCESS_ERASE_LIMIT);
    firmware->icmd().HoldSemaphore();
    EXPECT_EQ(Access(1, image), ME_ICMD_SEMAPHORE_TIMEOUT);
    firmware->icmd().ReleaseSemaphore();
    EXPECT_EQ(Access(1, image), ME_SUCCESS);
}

TEST_F(RemoteIcmdCommandTest, NoSyndromeBeforeVersionOneSix)
{
    // A minor 5 server runs the whole command through "I" but passes no syndrome, so the handle's
    // syndrome stays 0.
    Open({5, true, 0x20b, true});
    std::vector<uint8_t> image(16);
    firmware->icmd().FailNextCommand(2, 0x1abcdef);
    EXPECT_EQ(Access(1, image), ME_ICMD_INVALID_COMMAND);
    EXPECT_EQ(mf->syndrome, 0u);
}

TEST_F(RemoteIcmdCommandTest, BrokenExchangeIsAnAccessFailure)
{
    Open({7, true, 0x20b, true});
    std::vector<uint8_t> image(16);
    // Only the next "I" reply is replaced. "O 0x12" carries one byte against a 16-byte image, and
    // the following access succeeds over the same connection.
    server->Inject('I', RemoteServer::Fault::kReply, 1, "O 0x12");
    EXPECT_EQ(Access(1, image), ME_ICMD_CRSPACE_FAILURE) << "an answer shorter than the image";
    EXPECT_EQ(Access(1, image), ME_SUCCESS);
}

}  // namespace
