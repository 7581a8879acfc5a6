// The remote client against the simulated device server: names, the open
// and the version gates, and every request with its reply.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "tools_layouts/zqcr_error_codes.h"
#include "zqcr/remote/remote_client.h"
#include "zqcr/remote/remote_internal.h"
#include "tests/sim/device/I2cGateway.h"
#include "zqcr/tests/RemoteFixture.h"
#include "zqcr/tests/Resources.h"

namespace {

using namespace zqcr_test;
using Strings = std::vector<std::string>;

// ---- names ------------------------------------------------------------------------

TEST(RemoteNameTest, HostPortAndDevice)
{
    // A name is host:port,device. Everything after the first comma is the device, so it may be
    // empty or contain commas. The '@' in "/some/dir/h@x" and "d@c" come back as '/', and the
    // leading directory is dropped. A device of 36 characters is accepted.
    struct Case {
        const char* name;
        const char* host;
        int port;
        const char* device;
    } cases[] = {
        {"myhost:4000,zq4123_pci_cr0", "myhost", 4000, "zq4123_pci_cr0"},
        {"/some/dir/h@x:4000,d@c", "h/x", 4000, "d/c"},
        {"10.0.0.1:65535,0000:03:00.0", "10.0.0.1", 65535, "0000:03:00.0"},
        {"h:1,", "h", 1, ""},
        {"h:1,a,b", "h", 1, "a,b"},
        {"h:1,123456789012345678901234567890123456", "h", 1, "123456789012345678901234567890123456"},
    };
    for (const auto& c : cases) {
        auto parsed = zqcr::remote::ParseRemoteName(c.name);
        ASSERT_TRUE(parsed) << c.name;
        EXPECT_EQ(parsed->host, c.host) << c.name;
        EXPECT_EQ(parsed->port, c.port) << c.name;
        EXPECT_EQ(parsed->device, c.device) << c.name;
    }
}

TEST(RemoteNameTest, EveryOtherFormIsRefused)
{
    // Each of these must fail with EINVAL. The list covers a missing colon or comma, an empty host
    // or port, a non-decimal, signed, spaced or hex port, port 0 or 65536, a comma before the
    // colon, a '/' in the device, and a device of 37 characters.
    for (const char* name : {"myhost4000,dev", "myhost:4000", "myhost:4000/dev", ":4000,dev", "myhost:,dev",
                             "myhost:40a0,dev", "myhost:0,dev", "myhost:65536,dev", "myhost:-1,dev", "myhost:+1,dev",
                             "myhost: 1,dev", "myhost:0x10,dev", "a,b:1", "myhost:4000,dev/x",
                             "h:1,1234567890123456789012345678901234567"}) {
        errno = 0;
        EXPECT_FALSE(zqcr::remote::ParseRemoteName(name)) << name;
        EXPECT_EQ(errno, EINVAL) << name;
    }
    // A host part that the name copy would cut: another host than the named one.
    std::string longHost = std::string(1018, 'h') + ":1,d";
    // 1018 'h' plus ":1,d" is 1022 characters and still parses. One more 'h' (1023 characters) is
    // refused with EINVAL.
    ASSERT_EQ(longHost.size(), 1022u);
    EXPECT_TRUE(zqcr::remote::ParseRemoteName(longHost.c_str()));
    std::string cut = std::string(1019, 'h') + ":1,d";
    errno = 0;
    EXPECT_FALSE(zqcr::remote::ParseRemoteName(cut.c_str()));
    EXPECT_EQ(errno, EINVAL);
}

// Names that fail to parse are refused with EINVAL by mdev_open itself, and the server counts no
// connection. Port 99999 is out of range and 37 'd's exceed the device limit.
TEST_F(RemoteClientTest, BadNamesFailBeforeAnyConnection)
{
    SimulatedRemote remote;
    std::string port = std::to_string(remote.server.Port());
    for (const std::string& name : Strings{"127.0.0.1:" + port, "127.0.0.1:,zq4123_pci_cr0",
                             "127.0.0.1:" + port + "x,zq4123_pci_cr0", "127.0.0.1:99999,zq4123_pci_cr0",
                             "127.0.0.1:" + port + "," + std::string(37, 'd')}) {
        errno = 0;
        EXPECT_EQ(mdev_open(name.c_str()), nullptr) << name;
        EXPECT_EQ(errno, EINVAL) << name;
    }
    EXPECT_EQ(remote.server.Connections(), 0);
}

// ---- the open and the version ------------------------------------------------------

class RemoteOpenTest : public RemoteClientTest, public ::testing::WithParamInterface<int> {};

TEST_P(RemoteOpenTest, OpensReadsTheIdAndCloses)
{
    const int minor = GetParam();
    SimulatedRemote remote(minor);
    // The count is taken after the server starts, so only descriptors the client itself leaves
    // open would change it.
    int descriptors = OpenDescriptors();
    mfile* mf = mdev_open(remote.name.c_str());
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, ACCESS_REMOTE);
    EXPECT_EQ(mf->kind, KIND_REMOTE);
    EXPECT_EQ(mf->remote_major, 1);
    EXPECT_EQ(mf->remote_minor, minor);
    EXPECT_EQ(mf->vsec_supported, minor > 3 ? 1u : 0u) << "the open reply carries VSEC support from 1.4 on";
    EXPECT_EQ(mf->address_space, 2);
    EXPECT_EQ(mf->i2c_addr_width, 1u);
    EXPECT_EQ(mf->hw_dev_id, 0x21e);
    EXPECT_EQ(mf->hw_rev, 1);
    EXPECT_EQ(mdev_block_chunk_size(mf), 512);
    EXPECT_EQ(mdev_close(mf), 0);
    // The id read is "D" from minor 6 on and a CR read of 0xf0014 before that. The close sends
    // "C". The id word 0x0001021e is expected to give hw_dev_id 0x21e and hw_rev 1.
    EXPECT_EQ(remote.server.Requests(),
              (Strings{"V", "O 0x00000001 zq4123_pci_cr0", minor > 5 ? "D" : "R 0x000f0014", "C"}));
    EXPECT_TRUE(DescriptorsReturnTo(descriptors));
}

// Range(0, 8) covers minors 0 through 7.
INSTANTIATE_TEST_SUITE_P(EveryMinorVersion, RemoteOpenTest, ::testing::Range(0, 8));

// Each reply is injected for the "V" request. "O 1.4" and "E" (taken as 1.0) open with a warning.
// "X" and an empty reply open as 0.0 with no warning. Major 2 and 0.9 fail with EPROTONOSUPPORT,
// and malformed versions fail with EPROTO.
TEST_F(RemoteClientTest, ServerVersions)
{
    struct Case {
        const char* reply;
        bool opens;
        int major;
        int minor;
        bool warns;  // with ZQCR_REMOTE_WARN set
        int error;
    } cases[] = {
        {"O 1.5", true, 1, 5, false, 0},
        {"O 1.4", true, 1, 4, true, 0},
        {"E", true, 1, 0, true, 0},
        {"X", true, 0, 0, false, 0},
        {"", true, 0, 0, false, 0},
        {"O 2.0", false, 0, 0, false, EPROTONOSUPPORT},
        {"O 0.9", false, 0, 0, false, EPROTONOSUPPORT},
        {"O 1.x", false, 0, 0, false, EPROTO},
        {"O 1.5.1", false, 0, 0, false, EPROTO},
        {"O1.5", false, 0, 0, false, EPROTO},
    };
    for (const auto& c : cases) {
        for (bool warnings : {false, true}) {
            SCOPED_TRACE(std::string(c.reply) + (warnings ? " with warnings" : ""));
            if (warnings) {
                setenv("ZQCR_REMOTE_WARN", "1", 1);
            } else {
                unsetenv("ZQCR_REMOTE_WARN");
            }
            // Each pass gets a fresh server, so the single injected reply is used by this open's
            // "V" request.
            SimulatedRemote remote(5);
            remote.server.Inject('V', RemoteServer::Fault::kReply, 1, c.reply);
            testing::internal::CaptureStderr();
            mfile* mf = mdev_open(remote.name.c_str());
            // errno is saved right after the open, before the stderr capture is read back and
            // could change it.
            int error = errno;
            std::string err = testing::internal::GetCapturedStderr();
            // A warning is expected only when the case warns and ZQCR_REMOTE_WARN is set. For
            // cases that open as 0.0 no "1.0" warning may appear.
            EXPECT_EQ(err.find("-W- The DVK remote version 1." + std::to_string(c.minor) +
                               " is older than local client version 1.5. Some features may not work.\n") !=
                          std::string::npos,
                      c.warns && warnings);
            if (!c.opens) {
                EXPECT_EQ(mf, nullptr);
                EXPECT_EQ(error, c.error);
                EXPECT_EQ(remote.server.Requests(), Strings{"V"}) << "nothing after a refused version";
                if (c.error == EPROTONOSUPPORT) {
                    // c.reply + 2 skips the "O " prefix, so the message must quote "2.0" or "0.9"
                    // as sent.
                    EXPECT_NE(err.find("-E- The DVK remote version mismatch: Remote Server: " +
                                       std::string(c.reply + 2) + ", Local Client: 1.5. Please install a newer ZTK.\n"),
                              std::string::npos);
                }
                continue;
            }
            ASSERT_NE(mf, nullptr) << strerror(error);
            EXPECT_EQ(mf->remote_major, c.major);
            EXPECT_EQ(mf->remote_minor, c.minor);
            mdev_close(mf);
        }
    }
}

// Secondary 0x50 is sent in decimal as "i 80", between the version request and the open. The
// fixture's TearDown resets the default to -1.
TEST_F(RemoteClientTest, DefaultSecondaryGoesToTheServerBeforeTheOpen)
{
    SimulatedRemote remote;
    mdev_set_default_i2c_secondary(0x50);
    mfile* mf = mdev_open(remote.name.c_str());
    ASSERT_NE(mf, nullptr) << strerror(errno);
    mdev_close(mf);
    Strings requests = remote.server.Requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(Strings(requests.begin(), requests.begin() + 3), (Strings{"V", "i 80", "O 0x00000001 zq4123_pci_cr0"}));
}

// A refused open leaves no handle, sends no "C", and returns every descriptor.
TEST_F(RemoteClientTest, RefusedDeviceFailsWithEnoentAndDisconnects)
{
    SimulatedRemote remote;
    int descriptors = OpenDescriptors();
    std::string name = remote.server.Name("no_such_device");
    EXPECT_EQ(mdev_open(name.c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(remote.server.Requests(), (Strings{"V", "O 0x00000001 no_such_device"}));
    EXPECT_TRUE(DescriptorsReturnTo(descriptors));
}

// A connection that dies while the open reads the device id leaves no handle
// and nothing open; a refused id read does not change the open's outcome.
TEST_F(RemoteClientTest, OpenFailsWhenTheConnectionDiesReadingTheId)
{
    // Minor 5 reads the id with a CR read and minor 6 with "D". A connection closed at that
    // request fails the open with ECONNRESET. A plain "E" reply instead still opens the handle,
    // with hw_dev_id 0.
    for (int minor : {5, 6}) {
        SimulatedRemote remote(minor);
        char request = minor > 5 ? 'D' : 'R'; // the id request, or the CR read of older servers
        int descriptors = OpenDescriptors();
        remote.server.Inject(request, RemoteServer::Fault::kClose);
        errno = 0;
        EXPECT_EQ(mdev_open(remote.name.c_str()), nullptr) << minor;
        EXPECT_EQ(errno, ECONNRESET) << minor << ": " << strerror(errno);
        EXPECT_TRUE(DescriptorsReturnTo(descriptors)) << minor;

        remote.server.Inject(request, RemoteServer::Fault::kReply, 1, "E");
        mfile* mf = mdev_open(remote.name.c_str());
        ASSERT_NE(mf, nullptr) << minor << ": " << strerror(errno);
        EXPECT_EQ(mf->hw_dev_id, 0) << minor;
        mdev_close(mf);
    }
}

TEST_F(RemoteClientTest, MalformedOpenReplyFailsTheOpen)
{
    SimulatedRemote remote(4);
    // A reply to "O" without a number fails the open with EPROTO.
    remote.server.Inject('O', RemoteServer::Fault::kReply, 1, "O yes");
    EXPECT_EQ(mdev_open(remote.name.c_str()), nullptr);
    EXPECT_EQ(errno, EPROTO);
}

// ---- what each server version is asked ------------------------------------------------

struct GateCase {
    // Each field lists the exact requests one operation must send at this minor. spaceSelected
    // says whether selecting space 3 is accepted.
    int minor;
    Strings deviceId;
    Strings blockRead;
    Strings blockWrite;
    Strings addressSpace;
    bool spaceSelected;
    Strings switchNode;
};

// This makes gtest print a case as its minor alone instead of dumping every list.
void PrintTo(const GateCase& c, std::ostream* out)
{
    *out << "minor " << c.minor;
}

class RemoteGateTest : public RemoteClientTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(RemoteGateTest, RequestsFollowTheServerVersion)
{
    const GateCase& c = GetParam();
    SimulatedRemote remote(c.minor);
    mfile* mf = mdev_open(remote.name.c_str());
    ASSERT_NE(mf, nullptr) << strerror(errno);
    // Clears the log, runs the operation, and returns only the requests that operation sent.
    auto requestsOf = [&](auto operation) {
        remote.server.ClearRequests();
        operation();
        return remote.server.Requests();
    };

    uint32_t id = 0;
    EXPECT_EQ(requestsOf([&] { EXPECT_EQ(read_device_id(mf, &id), 4); }), c.deviceId);
    EXPECT_EQ(id, 0x21eu);

    remote.model->Poke(DeviceModel::kCrSpace, 0x1000, 0x11111111);
    remote.model->Poke(DeviceModel::kCrSpace, 0x1004, 0x22222222);
    uint32_t words[2] = {};
    EXPECT_EQ(requestsOf([&] { EXPECT_EQ(mread4_block(mf, 0x1000, words, 8), 8); }), c.blockRead);
    EXPECT_EQ(words[0], 0x11111111u);
    EXPECT_EQ(words[1], 0x22222222u);

    const uint32_t written[2] = {0xaabbccdd, 0x01020304};
    EXPECT_EQ(requestsOf([&] { EXPECT_EQ(mwrite4_block(mf, 0x2000, written, 8), 8); }), c.blockWrite);
    EXPECT_EQ(remote.model->Peek(DeviceModel::kCrSpace, 0x2004), 0x01020304u);

    // Before minor 4 the selection fails with -1, sends nothing, and leaves the handle in CR space
    // (2).
    EXPECT_EQ(requestsOf([&] { EXPECT_EQ(mdev_set_address_space(mf, 3), c.spaceSelected ? 0 : -1); }),
              c.addressSpace);
    EXPECT_EQ(mf->address_space, c.spaceSelected ? 3 : 2);

    // Every version resends "V". From minor 3 the switch also sends "P", and the handle stays
    // ACCESS_REMOTE.
    EXPECT_EQ(requestsOf([&] { EXPECT_EQ(mdev_switch_node(mf), ACCESS_REMOTE); }), c.switchNode);
    mdev_close(mf);
}

const Strings kWordId{"R 0x000f0014"};
const Strings kWordReads{"R 0x00001000", "R 0x00001004"};
const Strings kWordWrites{"W 0x00002000 0xaabbccdd", "W 0x00002004 0x01020304"};
// A block request carries the address and the byte count. A block write also carries the data as
// words.
const Strings kBlockRead{"B 0x00001000 0x00000008"};
const Strings kBlockWrite{"U 0x00002000 0x00000008 0xaabbccdd 0x01020304"};
const Strings kSpace{"A 0x3"};

// The gates in order: block requests from minor 2, the "P" switch from 3, space selection from 4,
// and the "D" id request from 6.
INSTANTIATE_TEST_SUITE_P(
    ByMinorVersion, RemoteGateTest,
    ::testing::Values(GateCase{0, kWordId, kWordReads, kWordWrites, {}, false, {"V"}},
                      GateCase{1, kWordId, kWordReads, kWordWrites, {}, false, {"V"}},
                      GateCase{2, kWordId, kBlockRead, kBlockWrite, {}, false, {"V"}},
                      GateCase{3, kWordId, kBlockRead, kBlockWrite, {}, false, {"V", "P"}},
                      GateCase{4, kWordId, kBlockRead, kBlockWrite, kSpace, true, {"V", "P"}},
                      GateCase{5, kWordId, kBlockRead, kBlockWrite, kSpace, true, {"V", "P"}},
                      GateCase{6, {"D"}, kBlockRead, kBlockWrite, kSpace, true, {"V", "P"}},
                      GateCase{7, {"D"}, kBlockRead, kBlockWrite, kSpace, true, {"V", "P"}}));

// ---- words, blocks and address spaces ---------------------------------------------------

class RemoteHandleTest : public RemoteClientTest {
protected:
    void Open(int minor = 7)
    {
        remote = std::make_unique<SimulatedRemote>(minor);
        mf = mdev_open(remote->name.c_str());
        ASSERT_NE(mf, nullptr) << strerror(errno);
        // Clearing here drops the open's requests, so each test's log holds only its own requests.
        remote->server.ClearRequests();
    }
    void TearDown() override
    {
        mdev_close(mf);
        RemoteClientTest::TearDown();
    }

    std::unique_ptr<SimulatedRemote> remote;
    mfile* mf = nullptr;
};

TEST_F(RemoteHandleTest, Words)
{
    Open();
    remote->model->Poke(DeviceModel::kCrSpace, 0x1000, 0xcafe0001);
    uint32_t value = 0;
    EXPECT_EQ(mread4(mf, 0x1000, &value), 4);
    EXPECT_EQ(value, 0xcafe0001u);
    EXPECT_EQ(mwrite4(mf, 0xfffc, 0x80000001), 4);
    EXPECT_EQ(remote->model->Peek(DeviceModel::kCrSpace, 0xfffc), 0x80000001u);
    EXPECT_EQ(remote->server.Requests(), (Strings{"R 0x00001000", "W 0x0000fffc 0x80000001"}));

    // A misaligned address never reaches the server; one the device
    // refuses is EIO.
    EXPECT_EQ(mread4(mf, 0x1002, &value), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(mread4(mf, 0x2000000, &value), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(mwrite4(mf, 0x2000000, 1), -1);
    EXPECT_EQ(errno, EIO);
    // Four requests in all: the two above plus the refused read and write at 0x2000000. The
    // misaligned read sent nothing.
    EXPECT_EQ(remote->server.Requests().size(), 4u);
}

TEST_F(RemoteHandleTest, BlocksAtAndAcrossTheTransferSize)
{
    Open();
    for (int length : {4, 6, 508, 512, 513, 516, 1024, 1030, 2000}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> pattern(static_cast<size_t>(length));
        // Starting the sequence at the length's own low byte makes the data differ between
        // lengths, so stale data from an earlier pass cannot match.
        std::iota(pattern.begin(), pattern.end(), static_cast<uint8_t>(length));
        // The words the block ends in keep their bytes beyond it.
        for (uint32_t address = 0x4000; address < 0x4000 + 2048 + 8; address += 4) {
            remote->model->Poke(DeviceModel::kCrSpace, address, 0xeeeeeeee);
        }
        remote->server.ClearRequests();
        EXPECT_EQ(mwrite4_block(mf, 0x4000, pattern.data(), length), length);
        // Four extra bytes of 0x5a catch a read that stores past the block.
        std::vector<uint8_t> back(static_cast<size_t>(length) + 4, 0x5a);
        EXPECT_EQ(mread4_block(mf, 0x4000, back.data(), length), length);
        EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), back.begin()));
        EXPECT_EQ(back[static_cast<size_t>(length)], 0x5a) << "nothing is written past the block";

        // The word holding the block's end. For length 6, last is 0x4004 and mask is 0xffff, so
        // its upper two bytes must still be 0xeeee. For length 512, last is 0x4200 and must be
        // untouched.
        uint32_t last = 0x4000 + static_cast<uint32_t>(length) / 4 * 4;
        if (length % 4 != 0) {
            uint32_t mask = (1u << (8 * (length % 4))) - 1;
            EXPECT_EQ(remote->model->Peek(DeviceModel::kCrSpace, last) & ~mask, 0xeeeeeeee & ~mask);
        } else {
            EXPECT_EQ(remote->model->Peek(DeviceModel::kCrSpace, last), 0xeeeeeeeeu);
        }
        // Transfers of 512 bytes at consecutive addresses, each way.
        Strings requests = remote->server.Requests();
        // pieces rounds up to 512-byte transfers. For 513 that gives 2 pieces, of 512 and 1 bytes;
        // for 2000 it gives 4 pieces, of 512, 512, 512 and 464. All writes ("U") come first, then
        // all reads ("B").
        size_t pieces = (static_cast<size_t>(length) + 511) / 512;
        ASSERT_EQ(requests.size(), 2 * pieces);
        for (size_t i = 0; i < pieces; ++i) {
            size_t size = std::min<size_t>(512, static_cast<size_t>(length) - 512 * i);
            char head[32];
            std::snprintf(head, sizeof(head), "U 0x%08zx 0x%08zx", 0x4000 + 512 * i, size);
            // Write requests are matched on their prefix only, since the data follows. Read
            // requests are compared whole.
            EXPECT_EQ(requests[i].rfind(head, 0), 0u) << requests[i].substr(0, 40);
            std::snprintf(head, sizeof(head), "B 0x%08zx 0x%08zx", 0x4000 + 512 * i, size);
            EXPECT_EQ(requests[pieces + i], head);
        }
    }
    const uint8_t tail[3] = {0x11, 0x22, 0x33};
    remote->server.ClearRequests();
    EXPECT_EQ(mwrite4_block(mf, 0x5000, tail, 3), 3);
    // The three bytes go as one unpadded hex number, 0x332211.
    EXPECT_EQ(remote->server.Requests(), Strings{"U 0x00005000 0x00000003 0x332211"}) << "last byte first";
}

TEST_F(RemoteHandleTest, OlderServersMoveBlocksAsWords)
{
    Open(1);
    std::vector<uint32_t> words(300);
    std::iota(words.begin(), words.end(), 0x100u);
    EXPECT_EQ(mwrite4_block(mf, 0x3000, words.data(), 1200), 1200);
    std::vector<uint32_t> back(300);
    EXPECT_EQ(mread4_block(mf, 0x3000, back.data(), 1200), 1200);
    EXPECT_EQ(back, words);
    // 600 requests means one word request per word each way, 300 writes and 300 reads.
    EXPECT_EQ(remote->server.Requests().size(), 600u);
    // A part-word cannot go as words: the transfers before it count.
    EXPECT_EQ(mread4_block(mf, 0x3000, back.data(), 1030), 1024);
}

TEST_F(RemoteHandleTest, AddressSpaces)
{
    Open(4);
    remote->model->Poke(3, 0x100, 0x33333333);
    remote->model->Poke(DeviceModel::kCrSpace, 0x100, 0x22222222);
    EXPECT_EQ(mdev_set_address_space(mf, 3), 0);
    uint32_t value = 0;
    EXPECT_EQ(mread4(mf, 0x100, &value), 4);
    EXPECT_EQ(value, 0x33333333u);
    // A space the device lacks is refused and the current one stays.
    EXPECT_EQ(mdev_set_address_space(mf, 7), -1);
    EXPECT_EQ(mf->address_space, 3);
    // Space 300 is refused without any request, since the log below has no selection for it.
    EXPECT_EQ(mdev_set_address_space(mf, 300), -1);
    EXPECT_EQ(mdev_set_address_space(mf, 2), 0);
    EXPECT_EQ(mread4(mf, 0x100, &value), 4);
    EXPECT_EQ(value, 0x22222222u);
    EXPECT_EQ(remote->server.Requests(), (Strings{"A 0x3", "R 0x00000100", "A 0x7", "A 0x2", "R 0x00000100"}));
}

TEST_F(RemoteHandleTest, FailedDeviceIdReadKeepsTheId)
{
    Open(6);
    // Neither a refused id read nor a reply with trailing text changes hw_dev_id. The reply "O
    // 0x3025c" is expected to give id 0x25c and hw_rev 3.
    remote->server.Inject('D', RemoteServer::Fault::kReply, 1, "E");
    uint32_t id = 0x77;
    EXPECT_EQ(read_device_id(mf, &id), -1);
    EXPECT_EQ(mf->hw_dev_id, 0x21e);
    remote->server.Inject('D', RemoteServer::Fault::kReply, 1, "O 0x1021e trailing");
    EXPECT_EQ(read_device_id(mf, &id), -1);
    remote->server.Inject('D', RemoteServer::Fault::kReply, 1, "O 0x3025c");
    EXPECT_EQ(read_device_id(mf, &id), 4);
    EXPECT_EQ(id, 0x25cu);
    EXPECT_EQ(mf->hw_rev, 3);
    EXPECT_EQ(mf->rma, 1u);
}

// ---- I2C ---------------------------------------------------------------------------

TEST_F(RemoteHandleTest, SecondaryScan)
{
    Open();
    uint8_t present[128];
    // Filling with 0xff shows that the scan writes every entry: only 0x50 and 0x51 may end up
    // non-zero.
    std::memset(present, 0xff, sizeof(present));
    ASSERT_EQ(mdev_scan_i2c_secondaries(mf, present), 0);
    for (int secondary = 0; secondary < 128; ++secondary) {
        EXPECT_EQ(present[secondary], secondary == 0x50 || secondary == 0x51 ? 1 : 0) << secondary;
    }
    EXPECT_EQ(remote->server.Requests(), Strings{"S"});

    // Numbers in a scan reply are read with their own base. In "O 200 0x20 010", 0x20 is hex and
    // 010 is octal 8; 200 lies outside 0..127 and marks nothing. Doubled or trailing spaces,
    // trailing text, negatives, a missing space and "E" all fail with EIO, and a failed scan
    // leaves every entry zero.
    struct Case {
        const char* reply;
        std::vector<int> marked;  // empty with error: the scan fails
        int error;
    } cases[] = {
        {"O", {}, 0},
        {"O 200 0x20 010", {0x20, 8}, 0},
        {"O 80  81", {}, EIO},
        {"O 80 ", {}, EIO},
        {"O 0x50x", {}, EIO},
        {"O 80 -1", {}, EIO},
        {"O80", {}, EIO},
        {"E", {}, EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        remote->server.Inject('S', RemoteServer::Fault::kReply, 1, c.reply);
        std::memset(present, 0xff, sizeof(present));
        errno = 0;
        EXPECT_EQ(mdev_scan_i2c_secondaries(mf, present), c.error != 0 ? -1 : 0);
        EXPECT_EQ(errno, c.error);
        std::vector<int> marked;
        for (int secondary = 0; secondary < 128; ++secondary) {
            if (present[secondary] != 0) {
                marked.push_back(secondary);
            }
        }
        std::sort(marked.begin(), marked.end());
        std::vector<int> expected = c.marked;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(marked, expected);
    }
    // A null handle is refused with EINVAL.
    EXPECT_EQ(mdev_scan_i2c_secondaries(nullptr, present), -1);
    EXPECT_EQ(errno, EINVAL);
}

// The device's own I2C masters answer CR words over the remote link as they
// do locally.
TEST_F(RemoteHandleTest, CrSpaceI2cGatewaysOverRemoteWords)
{
    Open();
    ztk_sim::ClassicI2cGateway classic(remote->model, 0xf0180);
    ztk_sim::SmbusI2cGateway smbus(remote->model, 0x8a5400, 0x8a5400, ztk_sim::SmbusGatewayParams::Id21e());
    mf->i2c_secondary = 0x50;
    mf->i2c_addr_width = 2; // one offset byte
    uint32_t value = 0;
    // The EEPROM holds 0xa0 + offset, so two bytes from offset 0x10 give 0xb0b1.
    ASSERT_EQ(i2c_gateway_read(mf, &value, 0x10, 2), 2);
    EXPECT_EQ(value, 0xb0b1u);
    EXPECT_NE(remote->model->Peek(DeviceModel::kCrSpace, 0xf0180 + 12) & 1u << 22, 0u);
    mf->i2c_gw.gw_addr = 0;
    // Writing 0x5a at offset 0x11 and then reading four bytes from 0x10 gives b0 5a b2 b3, or
    // 0xb05ab2b3.
    ASSERT_EQ(smbus_gateway_write(mf, 0x5a, 0x11, 1), 1);
    ASSERT_EQ(smbus_gateway_read(mf, &value, 0x10, 4), 4);
    EXPECT_EQ(value, 0xb05ab2b3u);
    EXPECT_EQ(remote->model->Peek(DeviceModel::kCrSpace, 0x8a2100), 1u << 17) << "the GPIO pin of gateway 0";
}

TEST_F(RemoteHandleTest, LibraryI2cCallsBecomeRequests)
{
    Open();
    uint8_t data[64] = {};
    // This becomes "r 1 0x50 0x4 0x10", and byte 3 is 0xa0 + 0x13 = 0xb3.
    ASSERT_EQ(mi2c_read_block(mf, 0x50, 1, 0x10, data, 4), 4);
    EXPECT_EQ(data[3], 0xb3);
    // The switch returns the previous secondary, 0x50, and sends 0x51 in decimal as "s 81". The
    // write that follows sends the two bytes b0 b1 left in data by the read.
    ASSERT_EQ(mdev_set_i2c_secondary(mf, 0x51), 0x50);
    ASSERT_EQ(mi2c_write_at_secondary(mf, 0x20, data, 2), 2);
    // Width 3 and a 65-byte length are both refused without a request, so the log goes straight
    // from the write to "S".
    EXPECT_EQ(mi2c_read_block(mf, 0x50, 3, 0, data, 4), -1) << "no such width: nothing sent";
    EXPECT_EQ(mi2c_read_block(mf, 0x50, 1, 0, data, 65), -1);
    uint8_t present[128];
    ASSERT_EQ(mdev_scan_i2c_secondaries(mf, present), 0);
    EXPECT_EQ(remote->server.Requests(),
              (Strings{"r 1 0x50 0x4 0x10", "s 81", "w 1 0x51 0x2 0x20 b0b1", "S"}));
}

TEST_F(RemoteHandleTest, I2cBlocks)
{
    Open();
    uint8_t data[64] = {};
    ASSERT_EQ(remote_i2c_read(mf, 1, 0x50, 0x10, data, 4), 4);
    EXPECT_EQ(data[0], 0xb0);
    EXPECT_EQ(data[3], 0xb3);
    const uint8_t written[3] = {0xab, 0x0c, 0xff};
    EXPECT_EQ(remote_i2c_write(mf, 1, 0x51, 0x20, written, 3), 3);
    // The second written byte lands at offset 0x20 + 1.
    EXPECT_EQ(remote->model->I2c().Memory(0x51)[0x21], 0x0c);
    EXPECT_EQ(remote->server.Requests(), (Strings{"r 1 0x50 0x4 0x10", "w 1 0x51 0x3 0x20 ab0cff"}));

    // A secondary that does not answer, and lengths beyond a transfer.
    EXPECT_EQ(remote_i2c_read(mf, 1, 0x20, 0, data, 4), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(remote_i2c_write(mf, 1, 0x20, 0, written, 3), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(remote_i2c_read(mf, 1, 0x50, 0, data, 65), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(remote->server.Requests().size(), 4u);

    // A read reply must carry the requested count and exactly two hex digits per byte, in either
    // case, with one space before the data. "E" fails with EIO and every other mismatch with
    // EBADMSG. bytes[2] guards against writing past the length.
    struct Case {
        const char* reply;
        int result;
        int error;
    } cases[] = {
        {"O 2 abcd", 2, 0},       {"O 2 ABCD", 2, 0},      {"O 2 abc", -1, EBADMSG}, {"O 2 abcdef", -1, EBADMSG},
        {"O 3 abcdef", -1, EBADMSG}, {"O 1 ab", -1, EBADMSG}, {"O 2abcd", -1, EBADMSG}, {"O 2 ab cd", -1, EBADMSG},
        {"O 2 abzz", -1, EBADMSG}, {"E 2 abcd", -1, EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        remote->server.Inject('r', RemoteServer::Fault::kReply, 1, c.reply);
        uint8_t bytes[4] = {1, 2, 3, 4};
        errno = 0;
        EXPECT_EQ(remote_i2c_read(mf, 1, 0x50, 0, bytes, 2), c.result);
        EXPECT_EQ(errno, c.error);
        if (c.result == 2) {
            EXPECT_EQ(bytes[0], 0xab);
            EXPECT_EQ(bytes[1], 0xcd);
        }
        EXPECT_EQ(bytes[2], 3) << "never more than the length";
    }
}

TEST_F(RemoteHandleTest, SetSecondary)
{
    Open();
    // 0x150 keeps only its low byte, 0x50, sent in decimal as "s 80". The refusal that follows
    // leaves later calls failing with ENOTCONN.
    EXPECT_EQ(remote_set_secondary(mf, 0x150), 0);
    EXPECT_EQ(remote->server.Requests(), Strings{"s 80"}) << "the low 8 bits";
    // A refusal ends the connection.
    remote->server.Inject('s', RemoteServer::Fault::kReply, 1, "E");
    EXPECT_EQ(remote_set_secondary(mf, 0x20), -1);
    EXPECT_EQ(errno, ENOENT);
    uint32_t value = 0;
    EXPECT_EQ(mread4(mf, 0x1000, &value), -1);
    EXPECT_EQ(errno, ENOTCONN);
}

// ---- ICMD ---------------------------------------------------------------------------------

class RemoteIcmdTest : public RemoteHandleTest {
protected:
    // The executor is installed after the handle is open, so it serves only the requests the test
    // makes. It records each command as it arrives, before reversing the image.
    void Open(int minor)
    {
        RemoteHandleTest::Open(minor);
        // A firmware that answers each command with its image reversed, and
        // fails opcode 0xbad with status 3 and syndrome 0x1234.
        remote->server.SetIcmdExecutor(
            [this](DeviceModel&, uint16_t opcode, std::vector<uint8_t>& image, bool readOnly) {
                commands.push_back({opcode, image, readOnly});
                if (opcode == 0xbad) {
                    return RemoteServer::IcmdAnswer{3, 0x1234};
                }
                std::reverse(image.begin(), image.end());
                // Byte 0 of a read-only answer is set to 0x42, which shows that the reply, not the
                // caller's buffer, reached the image.
                if (readOnly && !image.empty()) {
                    image[0] = 0x42;
                }
                return RemoteServer::IcmdAnswer{};
            });
    }
    struct Command {
        uint16_t opcode;
        std::vector<uint8_t> image;
        bool readOnly;
    };
    std::vector<Command> commands;
};

TEST_F(RemoteIcmdTest, CommandsRunOnTheServer)
{
    Open(6);
    uint8_t image[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // A write sends the opcode, the length and the whole image in hex. The reversed answer gives
    // image[0] 8 and image[7] 1. A read sends "R" with no image.
    EXPECT_EQ(icmd_execute_remote(mf, 0x9001, image, 8, 0), 0);
    EXPECT_EQ(image[0], 8);
    EXPECT_EQ(image[7], 1);
    EXPECT_EQ(icmd_execute_remote(mf, 0x8400, image, 4, 1), 0);
    EXPECT_EQ(image[0], 0x42);
    EXPECT_EQ(remote->server.Requests(), (Strings{"I 0x9001 0x0008 W 0x0102030405060708", "I 0x8400 0x0004 R"}));
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].image, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(commands[1].readOnly);

    // A failing status is returned as is, and from minor 6 its syndrome reaches the handle.
    EXPECT_EQ(icmd_execute_remote(mf, 0xbad, image, 4, 0), 3);
    EXPECT_EQ(mf->syndrome, 0x1234u);
}

TEST_F(RemoteIcmdTest, SyndromeOnlyFromMinorSix)
{
    // At minor 5 the syndrome stays at 7, whether the status comes from the executor or from an
    // injected "E 0x3 0x99".
    Open(5);
    mf->syndrome = 7;
    uint8_t image[4] = {};
    EXPECT_EQ(icmd_execute_remote(mf, 0xbad, image, 4, 0), 3);
    EXPECT_EQ(mf->syndrome, 7u);
    remote->server.Inject('I', RemoteServer::Fault::kReply, 1, "E 0x3 0x99");
    EXPECT_EQ(icmd_execute_remote(mf, 0xbad, image, 4, 0), 3);
    EXPECT_EQ(mf->syndrome, 7u);
}

TEST_F(RemoteIcmdTest, Replies)
{
    // The answer's hex may have a 0x prefix or not but must fill exactly the 4 bytes. Empty
    // messages before the answer are skipped. "E 0x209" returns 0x209 and "E 0" returns
    // ME_GENERAL_ERROR. Any other malformed reply fails with EBADMSG.
    Open(7);
    struct Case {
        std::string reply;
        int result;
        int error;
        uint8_t first;
    } cases[] = {
        {"O 0x0a0b0c0d", 0, 0, 0x0a},
        {"O 0a0b0c0d", 0, 0, 0x0a},
        // Empty messages before the answer are passed over.
        {std::string("\0\0O 0x0a0b0c0d", 14), 0, 0, 0x0a},
        {"O 0x0a0b0c", -1, EBADMSG, 1},
        {"O 0x0a0b0c0d0e", -1, EBADMSG, 1},
        {"O 0x0a0b0c0g", -1, EBADMSG, 1},
        {"O", -1, EBADMSG, 1},
        {"E 0x209", 0x209, 0, 1},
        {"E 0", ME_GENERAL_ERROR, 0, 1},
        {"E", -1, EBADMSG, 1},
        {"E 0x20x", -1, EBADMSG, 1},
        {"E 0x3 0x1 0x2", -1, EBADMSG, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        remote->server.Inject('I', RemoteServer::Fault::kReply, 1, c.reply);
        uint8_t image[4] = {1, 2, 3, 4};
        errno = 0;
        EXPECT_EQ(icmd_execute_remote(mf, 0x9001, image, 4, 0), c.result);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(image[0], c.first) << "the image changes only with a whole answer";
    }
    uint32_t value = 0;
    // A read after the failures shows that no bad reply left a stray message behind.
    EXPECT_EQ(mread4(mf, 0x1000, &value), 4) << "the connection stays in step";

    // An image that does not fit a request is refused before anything is sent.
    std::vector<uint8_t> large(2052);
    remote->server.ClearRequests();
    // 2052 bytes is 0x804: too long to send as a write image, but accepted as a read, which sends
    // only "I 0x9001 0x0804 R".
    EXPECT_EQ(icmd_execute_remote(mf, 0x9001, large.data(), 2052, 0), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(icmd_execute_remote(mf, 0x9001, large.data(), 2052, 1), 0) << "a read sends no image";
    EXPECT_EQ(large[0], 0x42);
    EXPECT_EQ(remote->server.Requests(), Strings{"I 0x9001 0x0804 R"});
}

}  // namespace
