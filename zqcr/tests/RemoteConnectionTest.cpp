// The remote client's connection: a server that misbehaves, one that is not
// there, SIGPIPE, and the two routes (the SSH plug-in, plain TCP).

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "tests/support/MountSandbox.h"
#include "zqcr/remote/remote_client.h"
#include "zqcr/tests/RemoteFixture.h"
#include "zqcr/tests/Resources.h"

namespace {

using namespace zqcr_test;
using Strings = std::vector<std::string>;
using Fault = RemoteServer::Fault;

// ---- a server that misbehaves -------------------------------------------------------

struct FaultCase {
    const char* what;
    Fault fault;
    std::string reply;
    int error;
    bool staysConnected;
};

void PrintTo(const FaultCase& c, std::ostream* out)
{
    *out << c.what;
}

class RemoteFaultTest : public RemoteClientTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(RemoteFaultTest, AWordReadFailsAndTheConnectionIsInStepOrClosed)
{
    const FaultCase& c = GetParam();
    SimulatedRemote remote;
    mfile* mf = mdev_open(remote.name.c_str());
    ASSERT_NE(mf, nullptr) << strerror(errno);
    remote.model->Poke(DeviceModel::kCrSpace, 0x1000, 0x600df00d);
    remote.server.Inject('R', c.fault, 1, c.reply);
    if (c.fault == Fault::kSilent) {
        // A silent server is given up after this long; it never answers, so
        // the time only bounds the test. The other replies come at once and
        // keep the default.
        setenv("ZQCR_REMOTE_TIMEOUT", "100", 1);
    }

    uint32_t value = 0x5a5a5a5a;
    errno = 0;
    EXPECT_EQ(mread4(mf, 0x1000, &value), -1);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(value, 0x5a5a5a5au);

    remote.server.ClearRequests();
    if (c.staysConnected) {
        EXPECT_EQ(mread4(mf, 0x1000, &value), 4);
        EXPECT_EQ(value, 0x600df00du) << "the next reply answers the next request";
        EXPECT_EQ(mdev_close(mf), 0);
        return;
    }
    // A broken connection keeps failing, and nothing more reaches the server.
    EXPECT_EQ(mread4(mf, 0x1000, &value), -1);
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_EQ(mwrite4(mf, 0x1000, 1), -1);
    EXPECT_EQ(mread4_block(mf, 0x1000, &value, 4), 0);
    EXPECT_EQ(read_device_id(mf, &value), -1);
    EXPECT_EQ(mdev_close(mf), 1) << "no acknowledged close";
    EXPECT_EQ(remote.server.Requests(), Strings{});
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RemoteFaultTest,
    ::testing::Values(FaultCase{"closed before the reply", Fault::kClose, "", ECONNRESET, false},
                      FaultCase{"closed in the middle of the reply", Fault::kCloseMidReply, "", ECONNRESET, false},
                      FaultCase{"silent", Fault::kSilent, "", ETIMEDOUT, false},
                      FaultCase{"refused", Fault::kReply, "E", EIO, true},
                      FaultCase{"empty", Fault::kReply, "", EIO, true},
                      FaultCase{"no blank", Fault::kReply, "O0x1", EIO, true},
                      FaultCase{"not a number", Fault::kReply, "O 0x12zz", EIO, true},
                      FaultCase{"beyond 32 bits", Fault::kReply, "O 0x123456789", EIO, true},
                      FaultCase{"negative", Fault::kReply, "O -1", EIO, true},
                      FaultCase{"two numbers", Fault::kReply, "O 0x1 0x2", EIO, true},
                      FaultCase{"longer than the request admits", Fault::kReply, "O 0x" + std::string(40, '0'),
                                EMSGSIZE, true},
                      FaultCase{"without an end", Fault::kReply, "O " + std::string(20000, '1'), EMSGSIZE, false}),
    [](const auto& info) {
        std::string name = info.param.what;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

TEST_F(RemoteClientTest, AnUnrequestedMessageClosesTheConnection)
{
    SimulatedRemote remote;
    mfile* mf = mdev_open(remote.name.c_str());
    ASSERT_NE(mf, nullptr) << strerror(errno);
    remote.server.Inject('R', Fault::kReply, 1, std::string("O 0x1\0O 0x2", 11));
    uint32_t value = 0;
    EXPECT_EQ(mread4(mf, 0x1000, &value), 4);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(mread4(mf, 0x1000, &value), -1) << "the second message would answer the next request";
    EXPECT_EQ(errno, EPROTO);
    EXPECT_EQ(mread4(mf, 0x1000, &value), -1);
    EXPECT_EQ(errno, ENOTCONN);
    mdev_close(mf);
}

TEST_F(RemoteClientTest, AFailedTransferEndsTheBlockAfterTheTransfersBeforeIt)
{
    SimulatedRemote remote;
    mfile* mf = mdev_open(remote.name.c_str());
    ASSERT_NE(mf, nullptr) << strerror(errno);
    std::string whole = "O", shortOne = "O";
    for (int i = 0; i < 128; ++i) {
        whole += " 0x00000000";
        shortOne += i < 127 ? " 0x00000000" : "";
    }
    remote.server.Inject('B', Fault::kReply, 1, whole);
    remote.server.Inject('B', Fault::kReply, 1, shortOne);
    std::vector<uint8_t> data(1024, 0x77);
    errno = 0;
    EXPECT_EQ(mread4_block(mf, 0x1000, data.data(), 1024), 512);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(data[511], 0);
    EXPECT_EQ(data[512], 0x77) << "nothing of the failed transfer reaches the caller";

    remote.server.Inject('U', Fault::kReply, 1, "O");
    remote.server.Inject('U', Fault::kReply, 1, "E");
    EXPECT_EQ(mwrite4_block(mf, 0x1000, data.data(), 1024), 512);
    EXPECT_EQ(mread4_block(mf, 0x1000, data.data(), 1024), 1024) << "still in step";
    mdev_close(mf);
}

// ---- no server ----------------------------------------------------------------------------

// A loopback port nobody listens on.
int FreePort()
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
    close(sock);
    return ntohs(address.sin_port);
}

TEST_F(RemoteClientTest, ConnectionRefused)
{
    setenv("ZTK_DEBUG", "1", 1);
    int descriptors = OpenDescriptors();
    std::string name = "127.0.0.1:" + std::to_string(FreePort()) + "," + kDevice;
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(mdev_open(name.c_str()), nullptr);
    int error = errno;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, ECONNREFUSED);
    EXPECT_NE(err.find("connect error"), std::string::npos);
    EXPECT_NE(err.find("tcp connection failed."), std::string::npos);
    EXPECT_TRUE(DescriptorsReturnTo(descriptors));
}

// ---- SIGPIPE ---------------------------------------------------------------------------------

// Requests without a reply ("i") go on after the server has closed the
// connection: the write that meets the closed connection fails, and the
// program goes on with SIGPIPE at its default disposition.
int WriteIntoAClosedConnection(const std::string& name)
{
    signal(SIGPIPE, SIG_DFL);
    mfile* mf = mdev_open(name.c_str());
    if (mf == nullptr) {
        return 2;
    }
    struct sigaction installed {};
    sigaction(SIGPIPE, nullptr, &installed);
    if (installed.sa_handler != SIG_DFL) {
        return 3;  // the library installed a handler of its own
    }
    // Until the server's close has reached the client, however long that
    // takes (the child's time limit ends a broken run).
    for (;;) {
        if (remote_set_default_secondary(mf, 0x50) != 0) {
            bool expected = errno == EPIPE || errno == ECONNRESET;
            mdev_close(mf);
            return expected ? 0 : 4;
        }
        usleep(1000);
    }
}

TEST_F(RemoteClientTest, SigpipeNeverEndsTheProgram)
{
    SshPluginInstalled plugin;
    for (bool overSsh : {false, true}) {
        SCOPED_TRACE(overSsh ? "SSH" : "TCP");
        if (overSsh) {
            unsetenv("SSH_TIMEOUT");  // the stand-in plug-in writes without guarding against SIGPIPE
        }
        SimulatedRemote remote;
        remote.server.Inject('i', Fault::kClose);
        EXPECT_EQ(ztk_test::RunInChild([&] { return WriteIntoAClosedConnection(remote.name); }), 0);
    }
}

// ---- the two routes ---------------------------------------------------------------------------

// Plain TCP; the SSH plug-in with the optional bounded read; one with only
// the functions every plug-in has.
enum class Route { kTcp, kSsh, kSshPlain };

const char* PluginOf(Route route)
{
    return route == Route::kSshPlain ? STAND_IN_SSH_PLAIN : STAND_IN_SSH;
}

class RemoteRouteTest : public RemoteClientTest, public ::testing::WithParamInterface<Route> {
protected:
    void SetUp() override
    {
        RemoteClientTest::SetUp();
        if (GetParam() != Route::kTcp) {
            unsetenv("SSH_TIMEOUT");
        }
    }
    bool OverSsh() const { return GetParam() != Route::kTcp; }
    SshPluginInstalled plugin{PluginOf(GetParam())};
};

TEST_P(RemoteRouteTest, IdWordsAndBlocks)
{
    SimulatedRemote remote;
    int descriptors = OpenDescriptors();
    mfile* mf = mdev_open(remote.name.c_str());
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->remote.over_ssh, OverSsh() ? 1 : 0);
    EXPECT_EQ(mf->remote.sock < 0, OverSsh()) << "the plug-in carries the stream itself";
    EXPECT_EQ(mf->hw_dev_id, 0x21e);

    uint32_t value = 0;
    EXPECT_EQ(mwrite4(mf, 0x1000, 0x12345678), 4);
    EXPECT_EQ(mread4(mf, 0x1000, &value), 4);
    EXPECT_EQ(value, 0x12345678u);
    std::vector<uint8_t> block(1030), back(1030);
    std::iota(block.begin(), block.end(), 0);
    EXPECT_EQ(mwrite4_block(mf, 0x2000, block.data(), 1030), 1030);
    EXPECT_EQ(mread4_block(mf, 0x2000, back.data(), 1030), 1030);
    EXPECT_EQ(back, block);
    EXPECT_EQ(mdev_close(mf), 0);
    EXPECT_EQ(remote.server.Requests().back(), "C");
    EXPECT_TRUE(DescriptorsReturnTo(descriptors)) << "the session and the plug-in are released";
}

// A server that sends one byte at a time, each well within the time-out,
// never gets a reply past its deadline.
TEST_P(RemoteRouteTest, AReplyHasOneDeadlineNotOnePerRead)
{
    if (GetParam() == Route::kSshPlain) {
        GTEST_SKIP() << "a plug-in without the bounded read waits as it does";
    }
    SimulatedRemote remote;
    mfile* mf = mdev_open(remote.name.c_str());
    ASSERT_NE(mf, nullptr) << strerror(errno);
    // Only the faulted reply has the short deadline: the open's are not raced.
    setenv("ZQCR_REMOTE_TIMEOUT", "300", 1);
    remote.model->Poke(DeviceModel::kCrSpace, 0x1000, 0x600df00d);
    // "O 0x600df00d" and its NUL: 13 bytes 100 ms apart.
    remote.server.Inject('R', Fault::kTrickle, 1, "", std::chrono::milliseconds(100));
    uint32_t value = 0;
    errno = 0;
    EXPECT_EQ(mread4(mf, 0x1000, &value), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(mread4(mf, 0x1000, &value), -1);
    EXPECT_EQ(errno, ENOTCONN) << "the connection is closed: the rest of the reply would answer the next request";
    mdev_close(mf);
}

// A stream of empty messages before an ICMD reply counts against the same
// deadline.
TEST_P(RemoteRouteTest, EmptyMessagesDoNotPutOffTheDeadline)
{
    if (GetParam() == Route::kSshPlain) {
        GTEST_SKIP() << "a plug-in without the bounded read waits as it does";
    }
    SimulatedRemote remote;
    mfile* mf = mdev_open(remote.name.c_str());
    ASSERT_NE(mf, nullptr) << strerror(errno);
    // Only the faulted reply has the short deadline: the open's are not raced.
    setenv("ZQCR_REMOTE_TIMEOUT", "300", 1);
    remote.server.Inject('I', Fault::kTrickle, 1, std::string(40, '\0'), std::chrono::milliseconds(50));
    uint8_t image[8] = {};
    errno = 0;
    EXPECT_EQ(icmd_execute_remote(mf, 0x9001, image, 8, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    mdev_close(mf);
}

// Waits until the client's end of its one connection to the server on port
// has bytes to read (whichever route holds the socket); false if none came.
bool ArrivesAtTheClient(uint16_t port)
{
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port) {
            pollfd readable{fd, POLLIN, 0};
            return poll(&readable, 1, 60000) == 1; // the bound only ends a broken test
        }
    }
    return false;
}

// A message that arrives after its request was answered answers nothing:
// taken for the next reply, every later one would be off by one.
TEST_P(RemoteRouteTest, ALateUnaskedMessageClosesTheConnection)
{
    if (GetParam() == Route::kSshPlain) {
        GTEST_SKIP() << "a plug-in without the bounded read cannot be asked what has arrived";
    }
    SimulatedRemote remote;
    mfile* mf = mdev_open(remote.name.c_str());
    ASSERT_NE(mf, nullptr) << strerror(errno);
    remote.model->Poke(DeviceModel::kCrSpace, 0x1000, 1);
    remote.server.Inject('R', Fault::kLate, 1, "O 0x2");
    uint32_t value = 0;
    EXPECT_EQ(mread4(mf, 0x1000, &value), 4);
    EXPECT_EQ(value, 1u);
    remote.server.SendLate();
    ASSERT_TRUE(ArrivesAtTheClient(remote.server.Port())) << "the unasked message";
    ASSERT_EQ(remote.server.Unrequested(), 1);
    remote.server.ClearRequests();
    errno = 0;
    EXPECT_EQ(mread4(mf, 0x1000, &value), -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(remote.server.Requests(), Strings{}) << "the request was never sent";
    EXPECT_EQ(mread4(mf, 0x1000, &value), -1);
    EXPECT_EQ(errno, ENOTCONN);
    mdev_close(mf);
}

INSTANTIATE_TEST_SUITE_P(AllRoutes, RemoteRouteTest, ::testing::Values(Route::kTcp, Route::kSsh, Route::kSshPlain),
                         [](const auto& info) {
                             return info.param == Route::kTcp ? "Tcp" : info.param == Route::kSsh ? "Ssh" : "SshPlain";
                         });

TEST_F(RemoteClientTest, SshCallsAreTraced)
{
    SshPluginInstalled plugin;
    unsetenv("SSH_TIMEOUT");
    setenv("ZTK_DEBUG", "1", 1);
    SimulatedRemote remote;
    testing::internal::CaptureStderr();
    mfile* mf = mdev_open(remote.name.c_str());
    mdev_close(mf);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(mf, nullptr);
    for (const char* trace : {"-D- Calling set_up_client_connection\n", "-D- set_up_client_connection return: 0\n",
                              "SSH connection successful.", "-D- Calling write_ssh\n", "-D- read_ssh_bounded return: ",
                              "-D- Calling shut_down_ssh\n"}) {
        EXPECT_NE(err.find(trace), std::string::npos) << trace;
    }
    EXPECT_EQ(err.find("-D- Calling read_ssh\n"), std::string::npos) << "the bounded read, where there is one";
}

TEST_F(RemoteClientTest, WithoutTheSshPluginNothingIsTried)
{
    unsetenv("SSH_TIMEOUT");
    ztk_test::MountSandbox sandbox;
    sandbox.Tmpfs("/etc/ztk");
    sandbox.WriteFile("/etc/ztk/ztk.conf", "ztk_lib_location=/nonexistent\n");
    SimulatedRemote remote;
    EXPECT_EQ(mdev_open(remote.name.c_str()), nullptr);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(remote.server.Connections(), 0) << "no plain TCP without SSH_TIMEOUT=0";
}

TEST_F(RemoteClientTest, TooManyLoginAttemptsFailTheOpen)
{
    SshPluginInstalled plugin;
    unsetenv("SSH_TIMEOUT");
    setenv("ZTK_SIM_SSH_ANSWER", "1", 1);
    SimulatedRemote remote;
    EXPECT_EQ(mdev_open(remote.name.c_str()), nullptr);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(remote.server.Connections(), 0);
}

TEST_F(RemoteClientTest, FallingBackToTcpAlwaysWarns)
{
    SshPluginInstalled plugin;
    setenv("SSH_TIMEOUT", "30s", 1);  // not a number: SSH is tried
    setenv("ZTK_SIM_SSH_ANSWER", "2", 1);
    SimulatedRemote remote;
    testing::internal::CaptureStderr();
    mfile* mf = mdev_open(remote.name.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->remote.over_ssh, 0);
    EXPECT_NE(err.find("SSH connection failed - falling back to tcp connection.\n"), std::string::npos);
    EXPECT_EQ(mdev_close(mf), 0);
}

TEST_F(RemoteClientTest, EmulatorNamesSkipTheSshPlugin)
{
    SshPluginInstalled plugin;
    unsetenv("SSH_TIMEOUT");
    setenv("ZTK_SIM_SSH_ANSWER", "1", 1);  // the plug-in would refuse
    SimulatedRemote remote(7, "emu_virtual_0");
    testing::internal::CaptureStderr();
    mfile* mf = mdev_open(remote.name.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->remote.over_ssh, 0);
    EXPECT_EQ(err.find("falling back"), std::string::npos) << "SSH was never tried";
    EXPECT_EQ(mdev_close(mf), 0);
}

}  // namespace
