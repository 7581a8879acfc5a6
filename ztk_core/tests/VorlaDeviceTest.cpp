// The shared-file mailbox device against a serving peer process, in a root
// of the test's own so that "/ztk_vorla_com" is never made on the host.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "tests/sim/device/DeviceModel.h"
#include "tests/sim/platform/MailboxPeer.h"
#include "tests/support/AnotherUser.h"
#include "tests/support/MountSandbox.h"
#include "ztk_core/device/DeviceWrapper.h"
#include "ztk_core/device/vorla/VorlaDevice.h"
#include "ztk_core/ztk_core_utils/ZtkGeneralException.h"

namespace {

using ztk_core::VorlaDevice;
using ztk_sim::DeviceModel;

// The mailbox's four words as the file holds them.
std::vector<uint32_t> MailboxWords()
{
    // Reads the mailbox file directly. Anything shorter than 16 bytes, or a missing file, gives an
    // empty vector, so comparisons against four words fail visibly.
    std::ifstream file(VorlaDevice::kMailboxPath, std::ios::binary);
    std::vector<uint32_t> words(4);
    file.read(reinterpret_cast<char*>(words.data()), 16);
    return file ? words : std::vector<uint32_t>{};
}

// Each test gets a private root, so the mailbox path and the log directory exist only inside the
// sandbox.
class VorlaDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sandbox.PrivateRoot();
        sandbox.Tmpfs("/var/log/ztk");
        // The words at 0x100 to 0x1fc are seeded with 0xbeef0000 + i; for example 0x104 holds
        // 0xbeef0001, which the stalled-server test reads back.
        for (uint32_t i = 0; i < 64; ++i) {
            device->Poke(DeviceModel::kCrSpace, 0x100 + 4 * i, 0xbeef0000 + i);
        }
    }
    // Clears the zero wait that one test sets, so it cannot shorten waits in the tests that
    // follow.
    void TearDown() override { unsetenv("ZTK_TEST_VORLA_WAIT_MS"); }
    void StartPeer()
    {
        // The peer shares the device model, so it serves the words poked in SetUp; tests without a
        // server simply never call this.
        peer.emplace(device);
        peer->Start();
    }

    ztk_test::MountSandbox sandbox;
    std::shared_ptr<DeviceModel> device = std::make_shared<DeviceModel>(0x21e);
    std::optional<ztk_sim::platform::MailboxPeer> peer;
};

TEST_F(VorlaDeviceTest, OneWordPerTransactionThroughThePeer)
{
    StartPeer();
    VorlaDevice vorla("vorla", ztk_core::COMM_MAILBOX_FILE);
    uint32_t words[2] = {0, 0x5a5a5a5a};
    // An 8-byte read returns 4 and fills one word, and the sentinel in the second word stays.
    EXPECT_EQ(vorla.Read(0x100, 8, words), 4);
    EXPECT_EQ(words[0], 0xbeef0000u);
    EXPECT_EQ(words[1], 0x5a5a5a5au) << "only the first word is read";
    // After the exchange the mailbox holds a cleared first word, the operation, the address and
    // the value served.
    EXPECT_EQ(MailboxWords(), (std::vector<uint32_t>{0, VorlaDevice::kRead, 0x100, 0xbeef0000}));

    const uint32_t values[2] = {0x12345678, 0x9abcdef0};
    EXPECT_EQ(vorla.Write(0x200, 8, values), 4);
    EXPECT_EQ(MailboxWords(), (std::vector<uint32_t>{0, VorlaDevice::kWrite, 0x200, 0x12345678}));
    uint32_t back[2] = {};
    EXPECT_EQ(vorla.Read(0x200, 4, back), 4);
    EXPECT_EQ(back[0], 0x12345678u);
    EXPECT_EQ(vorla.Read(0x204, 4, back), 4);
    EXPECT_EQ(back[0], 0u) << "only the first word is written";
    // Three reads and one write, each one transaction.
    EXPECT_EQ(peer->Served(), 4);
}

TEST_F(VorlaDeviceTest, WithoutAServerTheRequestIsWithdrawn)
{
    // Nobody answers: given up at once.
    setenv("ZTK_TEST_VORLA_WAIT_MS", "0", 1);
    VorlaDevice vorla("vorla", ztk_core::COMM_MAILBOX_FILE);
    uint32_t word = 7;
    EXPECT_THROW(vorla.Read(0x100, 4, &word), ztk_core::ZtkGeneralException);
    // A failed read leaves the caller's buffer untouched.
    EXPECT_EQ(word, 7u);
    // The first transaction made the file, its owner's alone, and left no flag.
    struct stat st {};
    ASSERT_EQ(stat(VorlaDevice::kMailboxPath, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // 16 bytes: four 32-bit words.
    EXPECT_EQ(st.st_size, 16);
    // The withdrawn request stays in the file with the caller's word 7 as its fourth word.
    EXPECT_EQ(MailboxWords(), (std::vector<uint32_t>{0, VorlaDevice::kRead, 0x100, 7}));

    // A server that stops answering: the same, and the next client is not
    // held up by the withdrawn request.
    StartPeer();
    peer->Stall(true);
    void* flat = nullptr;
    // The C wrapper picks the mailbox type from the path alone.
    ASSERT_EQ(device_wrapper_create("/ztk_vorla_com", &flat), ztk_core::COMM_MAILBOX_FILE);
    // The wait is still 0, so the stalled write gives up at once and reports -1 through the
    // wrapper instead of throwing.
    EXPECT_EQ(device_wrapper_write(0x300, 4, &word, flat), -1);
    // The withdrawn request leaves the first word cleared, so the next client can claim the
    // mailbox.
    EXPECT_EQ(MailboxWords()[0], 0u);
    peer->Stall(false);
    // 0x104 is seeded word 1, so it reads 0xbeef0001 once the peer serves again.
    EXPECT_EQ(device_wrapper_read(0x104, 4, &word, flat), 4);
    EXPECT_EQ(word, 0xbeef0001u);
    device_wrapper_destroy(flat);
}

// Refused: a mailbox others can write to, or another non-root user's (they
// could feed the client forged answers); taken: root's, even when others can
// read it, as the peer makes it.
TEST_F(VorlaDeviceTest, AMailboxOfAnotherUserOrWritableByOthersIsRefused)
{
    StartPeer();
    VorlaDevice vorla("vorla", ztk_core::COMM_MAILBOX_FILE);
    uint32_t word = 0;
    auto messageOfRead = [&] {
        try {
            vorla.Read(0x100, 4, &word);
        } catch (const ztk_core::ZtkGeneralException& error) {
            return std::string(error.what());
        }
        return std::string();
    };
    // The first read creates the file, so chown and chmod below have something to act on.
    ASSERT_EQ(vorla.Read(0x100, 4, &word), 4);
    struct Case {
        mode_t mode;
        uid_t owner;
        std::string refusal;
    } cases[] = {
        {0660, 0, "/ztk_vorla_com is writable by other users; it is not used"},
        {0602, 0, "/ztk_vorla_com is writable by other users; it is not used"},
        {0644, 0, ""},
        {0400, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode << " owner " << std::dec << c.owner);
        ASSERT_EQ(chown(VorlaDevice::kMailboxPath, c.owner, c.owner), 0);
        ASSERT_EQ(chmod(VorlaDevice::kMailboxPath, c.mode), 0);
        std::string message = messageOfRead();
        // Only the first line of the message is compared, and a read that succeeds gives the empty
        // string.
        EXPECT_EQ(message.substr(0, message.find('\n')), c.refusal);
        if (c.refusal.empty()) {
            EXPECT_EQ(word, 0xbeef0000u);
        }
    }
    // Another user's file in its place.
    ASSERT_EQ(unlink(VorlaDevice::kMailboxPath), 0);
    // Makes the private root world-writable with the sticky bit, so the other user can create the
    // file there; the mode is restored before the read.
    ASSERT_EQ(chmod("/", 01777), 0);
    ASSERT_EQ(ztk_test::RunAsAnotherUser(
                  [] { return close(open(VorlaDevice::kMailboxPath, O_CREAT | O_RDWR | O_CLOEXEC, 0600)); }),
              0);
    ASSERT_EQ(chmod("/", 0755), 0);
    std::string message = messageOfRead();
    EXPECT_EQ(message.substr(0, message.find('\n')),
              "/ztk_vorla_com belongs to another user (uid 65534); it is not used");
    // A link in its place is not followed.
    ASSERT_EQ(unlink(VorlaDevice::kMailboxPath), 0);
    // The link points to a path that does not exist, so the file staying absent shows that the
    // link was not followed.
    ASSERT_EQ(symlink("/tmp/elsewhere", VorlaDevice::kMailboxPath), 0);
    EXPECT_THROW(vorla.Read(0x100, 4, &word), ztk_core::ZtkGeneralException);
    EXPECT_NE(access("/tmp/elsewhere", F_OK), 0);
}

TEST_F(VorlaDeviceTest, ClientsClaimTheMailboxOneAtATime)
{
    StartPeer();
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (uint32_t client = 0; client < 3; ++client) {
        clients.emplace_back([&, client] {
            VorlaDevice vorla("vorla", ztk_core::COMM_MAILBOX_FILE);
            for (uint32_t i = 0; i < 60; ++i) {
                // Each client starts at a different index and wraps modulo 64; client 2 runs from
                // 42 around to 37, so the three ranges overlap.
                uint32_t index = (client * 21 + i) % 64;
                uint32_t word = 0;
                // A short read and a wrong word are both counted as a mix-up between clients.
                if (vorla.Read(0x100 + 4 * index, 4, &word) != 4 || word != 0xbeef0000 + index) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    EXPECT_EQ(wrong, 0);
    // 3 clients times 60 reads.
    EXPECT_EQ(peer->Served(), 180);
}

TEST_F(VorlaDeviceTest, RegisterAccessIsRefusedWithItsText)
{
    VorlaDevice vorla("vorla", ztk_core::COMM_MAILBOX_FILE);
    uint32_t image[1] = {};
    int32_t status = 0;
    try {
        // No peer is started; the refusal comes before any mailbox traffic.
        vorla.AccessRegisterSend(image, 4, 0x9001, status);
        FAIL() << "no exception";
    } catch (const ztk_core::ZtkGeneralException& e) {
        EXPECT_STREQ(e.what(), "AccessRegister is not implemented for VORLA Device!\n");
    }
}

// A plain test with its own sandbox in an inner scope, so the check after the scope runs on the
// host's root.
TEST(VorlaPrivateRoot, LeavesNothingOnTheHost)
{
    {
        ztk_test::MountSandbox sandbox;
        sandbox.PrivateRoot();
        sandbox.Tmpfs("/var/log/ztk");
        VorlaDevice vorla("vorla", ztk_core::COMM_MAILBOX_FILE);
        uint32_t word = 0;
        // With no peer the read fails, but it creates the mailbox inside the sandbox first.
        EXPECT_THROW(vorla.Read(0, 4, &word), ztk_core::ZtkGeneralException);
        EXPECT_EQ(access(VorlaDevice::kMailboxPath, F_OK), 0);
    }
    // Once the sandbox is gone the path is absent, so the file existed only in the private root.
    EXPECT_NE(access(VorlaDevice::kMailboxPath, F_OK), 0);
}

}  // namespace
