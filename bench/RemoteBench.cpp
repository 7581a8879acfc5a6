// The remote client over loopback TCP against the simulated device server:
// word reads per second and block reads in bytes per second, beside a
// minimal request/reply exchange over a raw loopback socket whose replies
// are as long as the server's (13 characters for a word, 1409 for a block
// of 512 bytes).
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/InterleavedRatio.h"
#include "tests/sim/remote/RemoteServer.h"
#include "zqcr/zqcr.h"

namespace {

// The server registers the device under this name, and OpenRemote opens the same name.
constexpr const char* kDevice = "zq4123_pci_cr0";

ztk_sim::RemoteServer& Server()
{
    // A function-local static builds and starts one server on the first call and keeps it for the
    // rest of the process. Every benchmark then talks to the same server.
    static std::unique_ptr<ztk_sim::RemoteServer> server = [] {
        auto made = std::make_unique<ztk_sim::RemoteServer>(ztk_sim::RemoteServer::Options{.logRequests = false});
        made->AddDevice(kDevice, std::make_shared<ztk_sim::DeviceModel>(0x1021e));
        made->Start();
        return made;
    }();
    return *server;
}

mfile* OpenRemote(benchmark::State& state)
{
    // The overwrite flag 1 replaces any value inherited from the environment, and the variable is
    // set again before each open.
    setenv("SSH_TIMEOUT", "0", 1);  // plain TCP
    mfile* mf = mdev_open(Server().Name(kDevice).c_str());
    if (mf == nullptr) {
        // Callers return on null before their timing loop, so the benchmark is reported as
        // skipped.
        state.SkipWithError("the remote device does not open (the open needs root)");
    }
    return mf;
}

int Connect(uint16_t port)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Returns -1 when no connection is made.
    if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(sock);
        return -1;
    }
    // TCP_NODELAY sends each small request at once, instead of holding it back until the previous
    // segment is acknowledged.
    int on = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return sock;
}

// Reads one NUL-ended message; false at the end of the stream.
bool ReadMessage(int sock, std::vector<char>& buffer, size_t& begin, size_t& end)
{
    // The unread bytes are buffer[begin, end). For a 13-character reply plus its NUL, one recv
    // gives end 14; the NUL is at 13, so begin becomes 14, which equals end, and both reset to 0.
    // A second message that arrived in the same recv stays pending for the next call.
    for (;;) {
        if (void* nul = std::memchr(buffer.data() + begin, '\0', end - begin)) {
            begin = static_cast<size_t>(static_cast<char*>(nul) - buffer.data()) + 1;
            if (begin == end) {
                begin = end = 0;
            }
            return true;
        }
        // recv returns 0 when the peer has closed the connection, and a negative value on error.
        ssize_t received = recv(sock, buffer.data() + end, buffer.size() - end, 0);
        if (received <= 0) {
            return false;
        }
        end += static_cast<size_t>(received);
    }
}

// Answers every message with a fixed reply of the given length.
class EchoServer {
public:
    // A reply of length 13 is sent as 14 bytes, because the NUL ends each message.
    explicit EchoServer(size_t replyLength) : reply_(replyLength, '0')
    {
        reply_.push_back('\0');
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The address was zeroed, so the port is 0 and the kernel picks a free port; getsockname
        // then reads that port back.
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(listener_, 1);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // The thread serves one connection only and answers each message until the peer closes.
        thread_ = std::thread([this] {
            int sock = accept(listener_, nullptr, nullptr);
            int on = 1;
            setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            std::vector<char> buffer(16384);
            size_t begin = 0, end = 0;
            while (ReadMessage(sock, buffer, begin, end)) {
                // With MSG_NOSIGNAL, a closed peer makes send fail instead of raising SIGPIPE.
                send(sock, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            }
            close(sock);
        });
    }
    ~EchoServer()
    {
        shutdown(listener_, SHUT_RDWR);
        // The join returns only after the client has closed its socket, so each caller closes its
        // socket before the EchoServer leaves scope.
        thread_.join();
        close(listener_);
    }
    uint16_t Port() const { return port_; }

private:
    std::string reply_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

void BM_RawLoopbackRoundTrip(benchmark::State& state)
{
    // The range is the reply length: 13 for a word and 1409 for a block of 512 bytes, as the
    // server sends.
    EchoServer echo(static_cast<size_t>(state.range(0)));
    int sock = Connect(echo.Port());
    const char request[] = "R 0x00001000";
    std::vector<char> buffer(16384);
    size_t begin = 0, end = 0;
    for (auto _ : state) {
        // sizeof counts the terminating NUL, which is the delimiter ReadMessage looks for: 12
        // characters plus the NUL make 13 bytes.
        send(sock, request, sizeof(request), MSG_NOSIGNAL);
        if (!ReadMessage(sock, buffer, begin, end)) {
            state.SkipWithError("the echo ended");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    close(sock);
}
BENCHMARK(BM_RawLoopbackRoundTrip)->Arg(13)->Arg(1409)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RemoteMread4(benchmark::State& state)
{
    mfile* mf = OpenRemote(state);
    if (mf == nullptr) {
        return;
    }
    uint32_t value = 0;
    for (auto _ : state) {
        // mread4 returns the number of bytes read, which is 4 on success.
        if (mread4(mf, 0x1000, &value) != 4) {
            state.SkipWithError("the word read failed");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
    mdev_close(mf);
}
BENCHMARK(BM_RemoteMread4)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A remote word against the raw exchange of the same length, in turns.
// Goal: at most 1.3 times the raw exchange on the median.
void BM_RemoteWordAgainstRawExchange(benchmark::State& state)
{
    mfile* mf = OpenRemote(state);
    if (mf == nullptr) {
        return;
    }
    EchoServer echo(13);
    int sock = Connect(echo.Port());
    const char request[] = "R 0x00001000";
    std::vector<char> buffer(16384);
    size_t begin = 0, end = 0;
    uint32_t value = 0;
    bool failed = false;
    // The lambdas cannot break out of the loop, so a failure is recorded in failed and reported
    // once the ratio is done.
    ztk_bench::InterleavedRatio(
        state, "remote word / raw exchange", ztk_bench::Clock::kWall, 10, 5000,
        [&] {
            failed |= mread4(mf, 0x1000, &value) != 4;
            benchmark::DoNotOptimize(value);
        },
        [&] {
            send(sock, request, sizeof(request), MSG_NOSIGNAL);
            failed |= !ReadMessage(sock, buffer, begin, end);
        });
    if (failed) {
        state.SkipWithError("a word or an exchange failed");
    }
    close(sock);
    mdev_close(mf);
}
// Iterations(1) runs the body only once.
BENCHMARK(BM_RemoteWordAgainstRawExchange)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RemoteMread4Block(benchmark::State& state)
{
    mfile* mf = OpenRemote(state);
    if (mf == nullptr) {
        return;
    }
    // The range is the block length in bytes, and mread4_block returns the number of bytes it
    // read.
    const int length = static_cast<int>(state.range(0));
    std::vector<uint8_t> buffer(static_cast<size_t>(length));
    for (auto _ : state) {
        if (mread4_block(mf, 0x1000, buffer.data(), length) != length) {
            state.SkipWithError("the block read failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    // Bytes per second follow from iterations times the length; for example, 1000 iterations of
    // 512 bytes count 512000 bytes.
    state.SetBytesProcessed(state.iterations() * length);
    mdev_close(mf);
}
BENCHMARK(BM_RemoteMread4Block)->Arg(512)->Arg(4096)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
