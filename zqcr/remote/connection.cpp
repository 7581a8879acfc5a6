// The connection of a remote handle: a session of the SSH plug-in or a TCP
// socket, and the buffer its replies are read into.

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "zqcr/remote/remote_client.h"
#include "zqcr/remote/remote_internal.h"
#include "zqcr/remote/ssh_plugin.h"
#include "zqcr/zqcr_internal.h"
#include "zqcr/zqcr_plugin.h"

namespace zqcr::remote {
namespace {

// Above the longest reply any request admits (4123 bytes for ICMD), so a
// reply that is too long for its request can still be passed over whole.
constexpr size_t kLinkCapacity = 8192;
constexpr unsigned kDefaultTimeoutMs = 120000;

struct Link {
    size_t begin = 0;
    size_t end = 0;
    char bytes[kLinkCapacity];
    // How long the awaited reply may take (0: no limit), and when it is due.
    unsigned timeoutMs = 0;
    std::chrono::steady_clock::time_point deadline;
    // The first read of a reply may wait on the socket's own receive time-out,
    // which is the whole time a reply may take: one call instead of a poll
    // and a read. Later reads of the same reply wait for what is left.
    bool firstRead = false;
    unsigned socketTimeoutMs = 0;  // the socket's receive time-out now (0: none)
    // Where read_ssh stores what it received: it is told no size.
    char sshBytes[ZQCR_SSH_READ_SIZE];
};

Link* LinkOf(const mfile* mf)
{
    return static_cast<Link*>(mf->transport_state);
}

unsigned TimeoutMs();

void SetSocketTimeout(int sock, int option, unsigned milliseconds)
{
    timeval limit{static_cast<time_t>(milliseconds / 1000), static_cast<suseconds_t>(milliseconds % 1000 * 1000)};
    setsockopt(sock, SOL_SOCKET, option, &limit, sizeof(limit));
}

// The connection is up: 0, or -1 with ENOMEM (the caller disconnects).
int Connected(mfile* mf)
{
    mf->remote.connected = 1;
    Link* link = new (std::nothrow) Link;
    mf->transport_state = link;
    if (link == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

// The reply awaited from now on is due after the time-out in force when it
// was asked for.
void StartReply(mfile* mf, Link* link)
{
    link->timeoutMs = TimeoutMs();
    // The socket's receive time-out follows the reply's, so that the first
    // read can wait on it.
    if (!mf->remote.over_ssh && link->socketTimeoutMs != link->timeoutMs) {
        SetSocketTimeout(mf->remote.sock, SO_RCVTIMEO, link->timeoutMs);
        link->socketTimeoutMs = link->timeoutMs;
    }
    link->firstRead = true;
    link->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(link->timeoutMs);
}

// Milliseconds left until the reply is due, rounded up; -1 without a limit.
int TimeLeftMs(const Link* link)
{
    if (link->timeoutMs == 0) {
        return -1;
    }
    auto left = link->deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
        return 0;
    }
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// SSH_TIMEOUT is a switch: 0 turns the SSH plug-in off; unset or not a
// number gives -1.
long SshTimeoutValue()
{
    const char* text = std::getenv("SSH_TIMEOUT");
    if (text == nullptr) {
        return -1;
    }
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0') {
        Debug("bad format given for SSH environment variable!\n");
        return -1;
    }
    return value;
}

// How long a reply (or the connect) may take: ZQCR_REMOTE_TIMEOUT in
// milliseconds, 0 for no limit.
unsigned TimeoutMs()
{
    const char* text = std::getenv("ZQCR_REMOTE_TIMEOUT");
    uint32_t value = 0;
    if (text == nullptr) {
        return kDefaultTimeoutMs;
    }
    if (!ParseNumber(text, value)) {
        Debug("bad format given for ZQCR_REMOTE_TIMEOUT, using %u ms\n", kDefaultTimeoutMs);
        return kDefaultTimeoutMs;
    }
    return value;
}

// The plug-in may write to a socket whose peer has gone. The SIGPIPE that
// raises must not end the program, and the program's own disposition of
// SIGPIPE stays as it is: the signal is blocked in this thread for the call
// and one raised by it is taken before it is unblocked.
class SigpipeHeld {
public:
    SigpipeHeld()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
    }
    ~SigpipeHeld()
    {
        int error = errno;
        sigset_t pending;
        sigpending(&pending);
        if (!pendingBefore_ && sigismember(&pending, SIGPIPE) == 1) {
            timespec none{};
            sigtimedwait(&pipe_, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
        errno = error;
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    sigset_t pipe_;
    sigset_t saved_;
    bool pendingBefore_ = false;
};

// A function of the handle's SSH plug-in, or null with errno EOPNOTSUPP.
template <typename Function>
Function* SshFunction(const mfile* mf, int slot, const char* name)
{
    if (mf->remote.ssh_plugin == nullptr) {
        std::fprintf(stderr, "-E- Failed to load library: %s\n", "ssh_utility_wrapper");
        errno = EOPNOTSUPP;
        return nullptr;
    }
    void* function = zqcr_plugin_function(mf->remote.ssh_plugin, slot);
    if (function == nullptr) {
        std::fprintf(stderr, "-E- Failed to load function: %s\n", name);
        errno = EOPNOTSUPP;
        return nullptr;
    }
    return reinterpret_cast<Function*>(function);
}

// Calls a plug-in function with the traces every SSH call leaves.
template <typename Function, typename... Args>
int CallSsh(const mfile* mf, int slot, const char* name, Args... args)
{
    Function* function = SshFunction<Function>(mf, slot, name);
    if (function == nullptr) {
        return -1;
    }
    Debug("-D- Calling %s\n", name);
    int result = function(args...);
    Debug("-D- %s return: %d\n", name, result);
    return result;
}

// The outcome of a failed system call or plug-in call on the connection.
int ConnectionError(long result)
{
    if (result == 0) {
        return ECONNRESET;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS ? ETIMEDOUT : errno;
}

int Fail(mfile* mf, int error)
{
    remote_disconnect(mf);
    errno = error;
    return -1;
}

// Writes data, which is a text with its NUL (the plug-in takes a text).
ssize_t Write(mfile* mf, const char* data, size_t length)
{
    if (mf->remote.over_ssh) {
        SigpipeHeld held;
        return CallSsh<decltype(write_ssh)>(mf, SSH_WRITE, "write_ssh", data, mf->remote.ssh_session);
    }
    ssize_t sent;
    do {
        sent = send(mf->remote.sock, data, length, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

bool SshBounded(const mfile* mf)
{
    return zqcr_plugin_function(mf->remote.ssh_plugin, SSH_READ_BOUNDED) != nullptr;
}

// At most size bytes, waiting no longer than timeoutMs (-1: no limit): the
// number read, 0 at the end of the stream, or -1 with errno (ETIMEDOUT when
// nothing arrived in time). Over an SSH plug-in without the bounded read,
// the plug-in's read_ssh waits as it does.
ssize_t Read(mfile* mf, Link* link, char* buffer, size_t size, int timeoutMs)
{
    if (mf->remote.over_ssh && SshBounded(mf)) {
        return CallSsh<decltype(read_ssh_bounded)>(mf, SSH_READ_BOUNDED, "read_ssh_bounded",
                                                   static_cast<void*>(buffer), static_cast<int>(size), timeoutMs,
                                                   mf->remote.ssh_session);
    }
    if (mf->remote.over_ssh) {
        if (timeoutMs == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        int received = CallSsh<decltype(read_ssh)>(mf, SSH_READ, "read_ssh", link->sshBytes, mf->remote.ssh_session);
        if (received > static_cast<int>(sizeof(link->sshBytes))) {
            errno = EIO;  // a plug-in that claims more than the buffer holds
            return -1;
        }
        if (received > 0 && static_cast<size_t>(received) > size) {
            errno = EMSGSIZE;  // more than any reply can be: the stream cannot be followed
            return -1;
        }
        if (received > 0) {
            std::memcpy(buffer, link->sshBytes, static_cast<size_t>(received));
        }
        return received;
    }
    // Only while the whole time is left (to the millisecond, as poll counts).
    if (link->firstRead && timeoutMs > 0 && static_cast<unsigned>(timeoutMs) == link->timeoutMs) {
        link->firstRead = false;
        ssize_t received = recv(mf->remote.sock, buffer, size, 0);
        if (received >= 0) {
            return received;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (errno != EINTR) {
            return -1;
        }
        timeoutMs = TimeLeftMs(link);  // a signal: wait out only what is left
    }
    link->firstRead = false;
    if (timeoutMs >= 0) {
        pollfd wanted{mf->remote.sock, POLLIN, 0};
        int ready;
        while ((ready = poll(&wanted, 1, timeoutMs)) < 0 && errno == EINTR) {
            timeoutMs = TimeLeftMs(link);
        }
        if (ready == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (ready < 0) {
            return -1;
        }
    }
    ssize_t received;
    do {
        received = recv(mf->remote.sock, buffer, size, timeoutMs >= 0 ? MSG_DONTWAIT : 0);
    } while (received < 0 && errno == EINTR);
    return received;
}

// Bytes that arrived although nothing was asked: 1 when there are, else 0.
// A plug-in without the bounded read cannot be asked.
int Unasked(mfile* mf, Link* link)
{
    if (mf->remote.over_ssh && !SshBounded(mf)) {
        return 0;
    }
    const int error = errno;
    char byte;
    ssize_t received;
    if (mf->remote.over_ssh) {
        received = Read(mf, link, &byte, 1, 0);
    } else {
        do {
            received = recv(mf->remote.sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        } while (received < 0 && errno == EINTR);
    }
    // Nothing, the end of the stream or an error: the request's own send and
    // receive report the last two as they always do.
    errno = error;
    return received > 0 ? 1 : 0;
}


}  // namespace

int Send(mfile* mf, const char* text, size_t length)
{
    Link* link = LinkOf(mf);
    if (link == nullptr) {
        errno = ENOTCONN;
        return -1;
    }
    // Every reply is read before the next request goes out; bytes still
    // waiting here or on the connection answer nothing, and the replies from
    // now on could not be told apart from them.
    if (link->begin != link->end || Unasked(mf, link) != 0) {
        Debug("-E- The DVK remote server sent an unrequested message\n");
        return Fail(mf, EPROTO);
    }
    length += 1;  // the NUL goes too
    while (length > 0) {
        ssize_t sent = Write(mf, text, length);
        if (sent <= 0) {
            return Fail(mf, sent == 0 ? EPIPE : ConnectionError(sent));
        }
        if (static_cast<size_t>(sent) > length) {
            return Fail(mf, EIO);  // a plug-in that claims more than it was given
        }
        text += sent;
        length -= static_cast<size_t>(sent);
    }
    StartReply(mf, link);
    return 0;
}

std::optional<std::string_view> Receive(mfile* mf, size_t size)
{
    Link* link = LinkOf(mf);
    if (link == nullptr) {
        errno = ENOTCONN;
        return std::nullopt;
    }
    for (;;) {
        char* start = link->bytes + link->begin;
        if (auto* nul = static_cast<char*>(std::memchr(start, '\0', link->end - link->begin))) {
            size_t length = static_cast<size_t>(nul - start);
            link->begin += length + 1;
            if (link->begin == link->end) {
                link->begin = link->end = 0;
            }
            if (length >= size) {
                errno = EMSGSIZE;
                return std::nullopt;
            }
            return std::string_view(start, length);
        }
        if (link->end - link->begin == kLinkCapacity) {
            // No end in sight: the stream cannot be followed any further.
            Fail(mf, EMSGSIZE);
            return std::nullopt;
        }
        if (link->begin > 0) {
            std::memmove(link->bytes, start, link->end - link->begin);
            link->end -= link->begin;
            link->begin = 0;
        }
        // One deadline for the whole reply, and for any empty messages the
        // server sends before it: not one time-out per read.
        ssize_t received = Read(mf, link, link->bytes + link->end, kLinkCapacity - link->end, TimeLeftMs(link));
        if (received <= 0 || static_cast<size_t>(received) > kLinkCapacity - link->end) {
            Fail(mf, received <= 0 ? ConnectionError(received) : EIO);
            return std::nullopt;
        }
        link->end += static_cast<size_t>(received);
    }
}

std::optional<std::string_view> Exchange(mfile* mf, const char* request, size_t length, size_t replySize)
{
    if (SendPendingSpace(mf) != 0 || Send(mf, request, length) != 0) {
        return std::nullopt;
    }
    return Receive(mf, replySize);
}

}  // namespace zqcr::remote

using namespace zqcr::remote;

extern "C" {

int open_connection(const char* host, int port)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (host == nullptr || getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
        errno = EINVAL;
        return -1;
    }
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof(address));
    freeaddrinfo(found);
    address.sin_port = htons(static_cast<uint16_t>(port));

    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        std::perror("socket error\n");
        return -1;
    }
    // Requests are small and each waits for its reply: no coalescing delay.
    int on = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (unsigned timeout = TimeoutMs()) {
        // Bounds the connect as well as every send; replies have a deadline
        // of their own.
        SetSocketTimeout(sock, SO_SNDTIMEO, timeout);
    }
    if (connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        int error = ConnectionError(-1);
        close(sock);
        errno = error;
        std::perror("connect error\n");
        errno = error;
        return -1;
    }
    return sock;
}

int remote_connect(mfile* mf, const char* host, int port, int skip_ssh)
{
    if (mf == nullptr || host == nullptr) {
        errno = EINVAL;
        return -1;
    }
    long ssh = SshTimeoutValue();
    bool sshTried = false;
    if (ssh != 0 && !skip_ssh) {
        mf->remote.ssh_plugin = load_plugin(ZQCR_PLUGIN_SSH);
        if (mf->remote.ssh_plugin == nullptr) {
            zqcr::Debug("-E- Failed to load library: ssh utility shared library\n");
            errno = EOPNOTSUPP;
            return -1;
        }
        mf->remote.ssh_session = nullptr;
        int result = CallSsh<decltype(set_up_client_connection)>(mf, SSH_SET_UP_CLIENT_CONNECTION,
                                                                 "set_up_client_connection", host, port,
                                                                 &mf->remote.ssh_session);
        if (result == 0) {
            zqcr::Debug("SSH connection successful.\n");
            mf->remote.over_ssh = 1;
            return Connected(mf) == 0 ? 0 : Fail(mf, ENOMEM);
        }
        mf->remote.ssh_session = nullptr;
        unload_plugin(mf->remote.ssh_plugin);
        mf->remote.ssh_plugin = nullptr;
        if (result == 1) {
            zqcr::Debug("SSH connection failed - too many login attempts.\n");
            errno = EACCES;
            return -1;
        }
        sshTried = true;
    }
    // Leaving SSH for an unencrypted connection is never silent.
    if (sshTried) {
        std::fprintf(stderr, "SSH connection failed - falling back to tcp connection.\n");
    } else {
        zqcr::Debug("SSH connection failed - falling back to tcp connection.\n");
    }
    if (ssh != 0) {
        sleep(1);
    }
    int sock = open_connection(host, port);
    if (sock < 0) {
        int error = errno;
        zqcr::Debug("tcp connection failed.\n");
        errno = error;
        return -1;
    }
    mf->remote.sock = sock;
    mf->remote.over_ssh = 0;
    return Connected(mf) == 0 ? 0 : Fail(mf, ENOMEM);
}

void remote_disconnect(mfile* mf)
{
    if (mf == nullptr) {
        return;
    }
    int error = errno;
    if (mf->remote.over_ssh && mf->remote.ssh_session != nullptr) {
        CallSsh<decltype(shut_down_ssh)>(mf, SSH_SHUT_DOWN, "shut_down_ssh", mf->remote.ssh_session);
        mf->remote.ssh_session = nullptr;
    }
    if (mf->remote.sock >= 0) {
        close(mf->remote.sock);
        mf->remote.sock = -1;
    }
    delete LinkOf(mf);
    mf->transport_state = nullptr;
    errno = error;
}

int remote_send(mfile* mf, const char* text)
{
    if (mf == nullptr || text == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return Send(mf, text, std::strlen(text));
}

int remote_recv(mfile* mf, char* buffer, int size)
{
    if (mf == nullptr || buffer == nullptr || size <= 0) {
        errno = EINVAL;
        return -1;
    }
    if (Link* link = LinkOf(mf)) {
        StartReply(mf, link);
    }
    auto reply = Receive(mf, static_cast<size_t>(size));
    if (!reply) {
        return -1;
    }
    std::memcpy(buffer, reply->data(), reply->size());
    buffer[reply->size()] = '\0';
    return static_cast<int>(reply->size());
}

}  // extern "C"
