// Whatever a remote device server answers. The input's NUL-separated parts
// are the server's messages, one for each request in turn (the default
// secondary's request "i" gets none); a server out of messages closes the
// connection. The session runs in process against a listener on the loopback
// interface: the open with its version exchange, then one request of every
// kind, then the close.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zqcr/remote/remote_client.h"
#include "zqcr/zqcr.h"

namespace {

// A loopback listener whose one detached thread accepts connections one after another and answers
// each from a copy of the script current at its accept.
class ScriptedServer {
public:
    ScriptedServer()
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // Binding port zero lets the kernel pick a free port, and getsockname writes it back into
        // the same address; any failure aborts, since no run could connect without a listener.
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || listen(listener_, 4) != 0) {
            std::abort();
        }
        port_ = ntohs(address.sin_port);
        // The thread uses this for the rest of the process, which is why Server() creates the
        // object with new and never deletes it.
        std::thread([this] { Accept(); }).detach();
    }

    void Script(std::vector<std::string> messages)
    {
        std::lock_guard lock(mutex_);
        messages_ = std::move(messages);
    }
    int Port() const { return port_; }

private:
    void Accept()
    {
        for (;;) {
            int sock = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (sock < 0) {
                continue;
            }
            std::vector<std::string> messages;
            {
                std::lock_guard lock(mutex_);
                // The copy is taken under the lock, so Serve runs unlocked and a Script call
                // during a session does not change that session's replies.
                messages = messages_;
            }
            Serve(sock, messages);
            // Reset rather than close: no connection lingers between runs.
            linger reset{1, 0};
            setsockopt(sock, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
            close(sock);
        }
    }

    // Requests arrive NUL-terminated. Each request not starting with 'i' takes the next message;
    // with messages {"a","b"}, the third such request returns here and the connection is closed.
    static void Serve(int sock, const std::vector<std::string>& messages)
    {
        size_t next = 0;
        std::string pending;
        char buffer[4096];
        for (;;) {
            size_t nul = pending.find('\0');
            if (nul == std::string::npos) {
                // The code receives only when no whole request is buffered, so several requests
                // arriving in one recv are each handled in turn.
                ssize_t received = recv(sock, buffer, sizeof(buffer), 0);
                if (received <= 0) {
                    return;
                }
                pending.append(buffer, static_cast<size_t>(received));
                continue;
            }
            // An empty request, a lone NUL, has pending[0] equal to '\0' and is answered.
            const bool answered = pending[0] != 'i';
            pending.erase(0, nul + 1);
            if (!answered) {
                continue;
            }
            if (next == messages.size()) {
                return;
            }
            const std::string& reply = messages[next++];
            // Sending size()+1 bytes includes the string's NUL as the message's end; MSG_NOSIGNAL
            // keeps a closed peer from raising SIGPIPE.
            if (send(sock, reply.c_str(), reply.size() + 1, MSG_NOSIGNAL) < 0) {
                return;
            }
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

ScriptedServer& Server()
{
    // The variables are set once, before the server exists and before any open reads them.
    static ScriptedServer* server = [] {
        setenv("SSH_TIMEOUT", "0", 1);  // plain TCP, at once
        setenv("ZQCR_REMOTE_TIMEOUT", "100", 1);  // a server gone silent costs little
        return new ScriptedServer;
    }();
    return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ScriptedServer& server = Server();
    // Each NUL starts a new message, so "ab\0\0c" gives "ab", "" and "c", and empty input gives
    // one empty message.
    std::vector<std::string> messages(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\0') {
            messages.emplace_back();
        } else {
            messages.back().push_back(static_cast<char>(data[i]));
        }
    }
    server.Script(messages);

    const std::string name = "127.0.0.1:" + std::to_string(server.Port()) + ",zq4123_pci_cr0";
    mfile* mf = mdev_open(name.c_str());
    if (mf == nullptr) {
        return 0;
    }
    uint32_t word = 0;
    uint8_t bytes[64] = {};
    uint8_t present[128];
    // The calls run in a fixed order, and that order is what pairs each input part with a request.
    mread4(mf, 0x1000, &word);
    mwrite4(mf, 0x1000, 0x12345678);
    mread4_block(mf, 0x2000, bytes, 30);
    mwrite4_block(mf, 0x2000, bytes, 30);
    read_device_id(mf, &word);
    remote_read_device_id(mf, &word);
    mdev_scan_i2c_secondaries(mf, present);
    mi2c_read_block(mf, 0x50, 1, 0x10, bytes, 16);
    mi2c_write_block(mf, 0x50, 1, 0x10, bytes, 16);
    remote_set_secondary(mf, 0x50);
    remote_set_address_space(mf, 3);
    icmd_execute_remote(mf, 0x9001, bytes, 16, 0);
    icmd_execute_remote(mf, 0x8400, bytes, 16, 1);
    remote_switch_path(mf);
    mdev_close(mf);
    return 0;
}
