/*
 * Serves a text protocol of NUL-terminated requests over loopback TCP, answered from device models
 * registered by name. Start binds the listener and runs an acceptor thread that starts one session
 * thread per connection. Serve cuts the byte stream at NUL bytes and hands each request to Answer,
 * which reads or changes the session's open device. A fault queued for the request's first letter
 * may then replace, delay or withhold the reply. Devices, the ICMD executor, queued faults, the
 * request log and pending late releases are shared under mutex_. stopping_ and lateReleased_ let
 * the destructor wake sessions that wait for a late release.
 */
#include "tests/sim/remote/RemoteServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "tests/sim/OwnDescriptors.h"

namespace ztk_sim {

namespace {

// A connection whose buffered bytes reach this size without a NUL is ended.
constexpr size_t kRequestCapacity = 16384;
// Caps the byte count of B and U requests: 4096 bytes are 1024 words.
constexpr uint32_t kMaxBlockBytes = 4096;
constexpr uint32_t kMaxI2cBytes = 256;

// The blank-separated words of a request.
std::vector<std::string_view> Words(std::string_view text)
{
    // Every single space splits, so doubled or trailing spaces yield empty words, which fail
    // Number and the count checks: "R  0x10" gives {"R", "", "0x10"}. The <= makes even empty text
    // yield one word, so words[0] always exists.
    std::vector<std::string_view> words;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// A number as C writes it ("0x" hexadecimal, else decimal), and nothing else.
std::optional<uint32_t> Number(std::string_view text)
{
    // Rejects a sign or leading space, both of which strtoul would accept. strtoul with base 0
    // reads a leading 0 as octal, so "010" is 8.
    if (text.empty() || text.size() > 16 || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
        return std::nullopt;
    }
    std::string copy(text);
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(copy.c_str(), &end, 0);
    // Trailing text such as "0x10z" leaves *end on 'z'; the upper bound catches values like
    // 0x100000000 that fit a 64-bit unsigned long.
    if (errno != 0 || *end != '\0' || value > 0xffffffffUL) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// A hexadecimal digit's value, or -1.
int Nibble(char c)
{
    // Lower-case digits sit at 0–15 and upper-case at 16–31, so 'a' (10) and 'A' (26 % 16 = 10)
    // give the same value.
    size_t at = std::string_view("0123456789abcdef0123456789ABCDEF").find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at % 16);
}

// Two hexadecimal digits per byte, exactly count bytes.
std::optional<std::vector<uint8_t>> Bytes(std::string_view digits, size_t count)
{
    // Example: "0a1B" with count 2 gives {0x0a, 0x1b}; a wrong length or any non-hex digit refuses
    // the whole field.
    if (digits.size() != 2 * count) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        int high = Nibble(digits[2 * i]);
        int low = Nibble(digits[2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return bytes;
}

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendHex(std::string& text, const uint8_t* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        // High nibble first, lower case: 0xA5 becomes "a5".
        text += kHexDigits[bytes[i] >> 4];
        text += kHexDigits[bytes[i] & 0xf];
    }
}

// " 0x" and eight digits: the words of a block reply, without a format
// parse per word.
void AppendWord(std::string& text, uint32_t value)
{
    // Always eleven characters with no terminator needed, since append takes the array's size:
    // 0x1234 becomes " 0x00001234".
    char field[11] = {' ', '0', 'x'};
    for (int i = 0; i < 8; ++i) {
        field[3 + i] = kHexDigits[(value >> (28 - 4 * i)) & 0xf];
    }
    text.append(field, sizeof(field));
}

void AppendFormat(std::string& text, const char* format, uint32_t value)
{
    char field[16];
    // The formats used here fit in 16 characters: a 32-bit value is at most ten hex or decimal
    // digits.
    int length = std::snprintf(field, sizeof(field), format, value);
    text.append(field, static_cast<size_t>(length));
}

bool SendAll(int sock, const char* data, size_t length)
{
    while (length > 0) {
        // MSG_NOSIGNAL makes a vanished peer fail the send instead of raising SIGPIPE; a partial
        // send continues from where it stopped.
        ssize_t sent = send(sock, data, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

}  // namespace

struct RemoteServer::Session {
    // Empty until an 'O' request succeeds on this connection; every request that needs a device is
    // refused until then.
    std::optional<Device> device;
    // Chosen by 'A'; reset to the CR space by each successful 'O'.
    uint32_t space = DeviceModel::kCrSpace;
};

RemoteServer::RemoteServer(Options options) : options_(std::move(options))
{
    if (options_.minor < 0 || options_.minor > 7) {
        throw std::invalid_argument("protocol minor version out of 0..7");
    }
}

RemoteServer::~RemoteServer()
{
    // Set first, so both Accept's loop and any session waiting for a late release find it once
    // woken.
    stopping_ = true;
    {
        std::lock_guard lock(mutex_); // a session about to wait sees the stop
    }
    lateReleased_.notify_all();
    if (listener_ >= 0) {
        // Shutting the socket makes the acceptor's blocked accept4 fail, ending Accept while its
        // own table still holds the listener.
        shutdown(listener_, SHUT_RDWR);
    }
    // The acceptor shuts the sessions' sockets, which are in its table.
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    if (listener_ >= 0) {
        close(listener_);
    }
    // No session starts any more, and each ends once its socket is shut.
    for (auto& session : sessions_) {
        // The acceptor has been joined, so sessions_ no longer changes while these threads are
        // joined.
        session.thread.join();
    }
}

void RemoteServer::AddDevice(const std::string& name, std::shared_ptr<DeviceModel> device, bool vsec)
{
    std::lock_guard lock(mutex_);
    // Re-adding a name replaces the device for later opens; sessions already open keep their own
    // copy of the Device, whose shared_ptr keeps the old model alive.
    devices_[name] = Device{std::move(device), vsec};
}

void RemoteServer::SetIcmdExecutor(IcmdExecutor executor)
{
    std::lock_guard lock(mutex_);
    icmd_ = std::move(executor);
}

void RemoteServer::Start()
{
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    int on = 1;
    // SO_REUSEADDR lets a fixed options_.port be bound again while old connections linger; port 0
    // gets a kernel choice that getsockname reads back.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(options_.port);
    socklen_t length = sizeof(address);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::system_error(errno, std::generic_category(), "listening on the loopback interface");
    }
    port_ = ntohs(address.sin_port);
    // The acceptor and the sessions it starts serve from a descriptor table
    // of their own (see OwnDescriptors.h): the connections' server sides are
    // never among a test's descriptors.
    auto separated = std::make_shared<std::promise<void>>();
    std::future<void> ready = separated->get_future();
    acceptor_ = std::thread([this, separated] {
        KeepOnlyDescriptors({listener_});
        separated->set_value();
        Accept();
        // Under the lock, every live session socket is shut so its recv ends and Serve returns;
        // ended sessions already show -1 and are skipped.
        std::lock_guard lock(mutex_);
        for (auto& session : sessions_) {
            if (session.sock >= 0) {
                shutdown(session.sock, SHUT_RDWR);
            }
        }
        // The destructor closes the test table's copy of listener_.
        close(listener_); // this table's copy
    });
    ready.wait();
}

void RemoteServer::SendLate()
{
    {
        std::lock_guard lock(mutex_);
        // Each call releases one kLate wait; releases made before any session waits are kept in
        // the count and used later.
        ++lateReleases_;
    }
    lateReleased_.notify_all();
}

std::string RemoteServer::Name(const std::string& device) const
{
    return "127.0.0.1:" + std::to_string(port_) + "," + device;
}

void RemoteServer::Inject(char request, Fault fault, int count, std::string reply, std::chrono::milliseconds pause)
{
    std::lock_guard lock(mutex_);
    for (int i = 0; i < count; ++i) {
        // Each copy is used once, in order, by requests starting with that letter: count 3 queues
        // three.
        faults_[request].push_back({fault, reply, pause});
    }
}

std::vector<std::string> RemoteServer::Requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

void RemoteServer::ClearRequests()
{
    std::lock_guard lock(mutex_);
    requests_.clear();
}

bool RemoteServer::TakeFault(char request, PendingFault& fault)
{
    std::lock_guard lock(mutex_);
    auto pending = faults_.find(request);
    if (pending == faults_.end() || pending->second.empty()) {
        return false;
    }
    fault = std::move(pending->second.front());
    pending->second.pop_front();
    return true;
}

void RemoteServer::Accept()
{
    // stopping_ is seen only between accepts; the loop usually ends by accept4 failing once the
    // listener is shut.
    while (!stopping_) {
        int sock = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (sock < 0) {
            // A connection aborted before it was accepted, or a signal, is retried; any other
            // error ends accepting.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        int on = 1;
        // TCP_NODELAY sends the short replies and trickled single bytes at once instead of holding
        // them back.
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        ++connections_;
        std::lock_guard lock(mutex_);
        // Sessions that ended give back their threads.
        for (auto session = sessions_.begin(); session != sessions_.end();) {
            if (session->sock < 0) {
                session->thread.join();
                session = sessions_.erase(session);
            } else {
                ++session;
            }
        }
        // The thread keeps a reference to this element, so it has to stay at its address while the
        // thread runs; it is erased only after its thread is joined.
        SessionThread& session = sessions_.emplace_back();
        session.sock = sock;
        session.thread = std::thread([this, &session, sock] {
            Serve(sock);
            std::lock_guard ended(mutex_);
            // Closing and marking -1 under the lock keeps the acceptor's shutdown loop and
            // reaping, which read sock under the same lock, from touching a number already closed.
            close(sock);
            session.sock = -1;
        });
    }
}

void RemoteServer::Serve(int sock)
{
    Session session;
    std::vector<char> buffer(kRequestCapacity);
    // [begin, end) holds bytes not yet handled, so several requests from one recv are answered in
    // turn before reading more.
    size_t begin = 0, end = 0;
    std::string reply;
    // The connection ends for the client here; the socket is closed by the
    // caller once the session is over.
    auto finish = [sock] { shutdown(sock, SHUT_RDWR); };
    for (;;) {
        auto* nul = static_cast<char*>(std::memchr(buffer.data() + begin, '\0', end - begin));
        // Bytes after the last NUL are a partial request that waits for the rest.
        if (nul == nullptr) {
            if (end - begin == buffer.size()) {
                return finish();  // no request is this long
            }
            // Compaction happens only when the data reaches the buffer's end, moving the partial
            // request to the front.
            if (end == buffer.size()) {
                std::memmove(buffer.data(), buffer.data() + begin, end - begin);
                end -= begin;
                begin = 0;
            }
            ssize_t received = recv(sock, buffer.data() + end, buffer.size() - end, 0);
            if (received < 0 && errno == EINTR) {
                continue;
            }
            if (received <= 0) {
                return finish();
            }
            end += static_cast<size_t>(received);
            continue;
        }
        std::string_view request(buffer.data() + begin, static_cast<size_t>(nul - (buffer.data() + begin)));
        begin = static_cast<size_t>(nul - buffer.data()) + 1;
        // Logged before it is answered, including requests that are later refused or faulted.
        if (options_.logRequests) {
            std::lock_guard lock(mutex_);
            requests_.emplace_back(request);
        }

        reply.clear();
        bool ends = false;
        bool answers = true;
        // Answer runs before any fault applies, so its effects (a write, an open) happen even when
        // a fault drops or replaces the reply.
        switch (Answer(session, request, reply)) {
        case Outcome::kReply:
            break;
        case Outcome::kNoReply:
            answers = false;
            break;
        case Outcome::kReplyAndEnd:
            ends = true;
            break;
        }
        PendingFault fault;
        // Faults are keyed by the first byte; an empty request never takes one.
        if (!request.empty() && TakeFault(request[0], fault)) {
            switch (fault.fault) {
            case Fault::kClose:
                return finish();
            case Fault::kCloseMidReply:
                // Sends the first half without the NUL: a 12-byte reply sends 6 bytes before the
                // connection ends.
                SendAll(sock, reply.data(), reply.size() / 2);
                return finish();
            case Fault::kSilent:
                answers = false;
                break;
            case Fault::kReply:
                reply = fault.reply;
                answers = true;
                break;
            case Fault::kTrickle: {
                // The fault's text comes first, then the real reply and its NUL if one was due,
                // each byte after a pause: reply "O" with fault text "X" sends 'X', 'O', '\0'.
                std::string bytes = fault.reply + (answers ? reply + '\0' : "");
                for (char byte : bytes) {
                    std::this_thread::sleep_for(fault.pause);
                    if (!SendAll(sock, &byte, 1)) {
                        return finish();
                    }
                }
                answers = false;
                break;
            }
            case Fault::kLate:
                // The normal reply, if due, goes out first; the session then blocks until SendLate
                // or the destructor, and sends the fault's text as an extra NUL-terminated
                // message.
                if (answers && !SendAll(sock, reply.c_str(), reply.size() + 1)) {
                    return finish();
                }
                {
                    std::unique_lock lock(mutex_);
                    lateReleased_.wait(lock, [this] { return lateReleases_ > 0 || stopping_; });
                    if (stopping_) {
                        lock.unlock();
                        return finish();
                    }
                    --lateReleases_;
                }
                // Counted before sending, so a client that has read the extra message will find it
                // counted.
                ++unrequested_; // counted before the client can see it
                if (!SendAll(sock, fault.reply.c_str(), fault.reply.size() + 1)) {
                    return finish();
                }
                answers = false;
                break;
            }
        }
        if (answers) {
            // Replies built by Answer carry no NUL; the terminator is added only here.
            reply.push_back('\0');
            if (!SendAll(sock, reply.data(), reply.size())) {
                return finish();
            }
        }
        // Set only by 'C', which still ends the connection even when a fault withheld its reply.
        if (ends) {
            return finish();
        }
    }
}

RemoteServer::Outcome RemoteServer::Answer(Session& session, std::string_view request, std::string& reply)
{
    const int minor = options_.minor;
    auto refuse = [&reply] {
        reply = "E";
        return Outcome::kReply;
    };
    auto done = [&reply] {
        reply = "O";
        return Outcome::kReply;
    };
    if (request.empty()) {
        return refuse();
    }
    std::vector<std::string_view> words = Words(request);
    const char letter = request[0];
    // The first word must be one character, so "RR 0x10" is refused; the letter is request[0].
    if (words[0].size() != 1) {
        return refuse();
    }
    // A missing argument yields nullopt, so it is refused like a malformed one.
    auto number = [&words](size_t index) { return index < words.size() ? Number(words[index]) : std::nullopt; };

    // Requests that need no open device.
    switch (letter) {
    case 'V':
        // Example: minor 5 gives "O 1.5".
        reply = "O 1." + std::to_string(minor);
        return Outcome::kReply;
    case 'O': {
        auto option = number(1);
        // The name is everything after "O <option> ", spaces included: "O 0 my dev" opens "my
        // dev". With fewer than three words the name is empty.
        size_t deviceStart = words.size() >= 3 ? words[0].size() + words[1].size() + 2 : request.size();
        std::string name(request.substr(std::min(deviceStart, request.size())));
        std::lock_guard lock(mutex_);
        auto device = devices_.find(name);
        if (!option || device == devices_.end()) {
            return refuse();
        }
        // Reopening clears the previous session, putting the space back to CR space.
        session = Session{};
        session.device = device->second;
        // From minor 4 the reply tells whether the device was added with vsec.
        reply = minor >= 4 ? (device->second.vsec ? "O 1" : "O 0") : "O";
        return Outcome::kReply;
    }
    case 'C':
        reply = "O";
        return Outcome::kReplyAndEnd;
    case 'i':
        // 'i' gets no reply, though a kReply fault can still give it one.
        return Outcome::kNoReply;
    default:
        break;
    }
    if (!session.device) {
        return refuse();
    }
    DeviceModel& device = *session.device->model;
    const uint32_t space = session.space;
    switch (letter) {
    case 'R': {
        auto address = number(1);
        uint32_t value = 0;
        // The word count is exact: "R 0x10 0x1" is refused.
        if (words.size() != 2 || !address || device.Read(space, *address, value) != DeviceModel::Status::kOk) {
            return refuse();
        }
        reply = "O";
        AppendWord(reply, value);
        return Outcome::kReply;
    }
    case 'W': {
        auto address = number(1);
        auto value = number(2);
        if (words.size() != 3 || !address || !value || device.Write(space, *address, *value) != DeviceModel::Status::kOk) {
            return refuse();
        }
        return done();
    }
    case 'B': {
        auto address = number(1);
        auto count = number(2);
        if (minor < 2 || words.size() != 3 || !address || !count || *count > kMaxBlockBytes) {
            return refuse();
        }
        reply = "O";
        // The count rounds up to whole words: 6 bytes read the words at address and address + 4;
        // count 0 gives a bare "O".
        for (uint32_t i = 0; i < (*count + 3) / 4; ++i) {
            uint32_t value = 0;
            if (device.Read(space, *address + 4 * i, value) != DeviceModel::Status::kOk) {
                return refuse();
            }
            AppendWord(reply, value);
        }
        return Outcome::kReply;
    }
    case 'U': {
        auto address = number(1);
        auto count = number(2);
        if (minor < 2 || !address || !count || *count > kMaxBlockBytes) {
            return refuse();
        }
        uint32_t whole = *count / 4;
        uint32_t rest = *count % 4;
        // Example: count 6 gives whole 1 and rest 2, so five words: "U addr 6 0x11223344 0x6655".
        // All arguments are checked before any write, so a malformed one changes nothing.
        if (words.size() != 3 + whole + (rest != 0 ? 1 : 0)) {
            return refuse();
        }
        std::vector<uint32_t> values;
        for (uint32_t i = 0; i < whole; ++i) {
            auto value = number(3 + i);
            if (!value) {
                return refuse();
            }
            values.push_back(*value);
        }
        // The last bytes come as one number, the last byte first: they are
        // the low bytes of the word they start.
        std::optional<uint32_t> tail;
        if (rest != 0) {
            std::string_view text = words[3 + whole];
            // The tail needs "0x" and exactly two digits per byte: with rest 2, "0x6655".
            tail = text.size() == 2 + 2 * rest && text.substr(0, 2) == "0x" ? Number(text) : std::nullopt;
            if (!tail) {
                return refuse();
            }
        }
        for (uint32_t i = 0; i < whole; ++i) {
            if (device.Write(space, *address + 4 * i, values[i]) != DeviceModel::Status::kOk) {
                return refuse();
            }
        }
        if (tail) {
            uint32_t at = *address + 4 * whole;
            uint32_t word = 0;
            // rest is 1 to 3, so the shift is at most 24. With rest 2 the mask is 0xffff: word
            // 0xaabbccdd and tail 0x6655 become 0xaabb6655.
            uint32_t mask = (1u << (8 * rest)) - 1;
            if (device.Read(space, at, word) != DeviceModel::Status::kOk ||
                device.Write(space, at, (word & ~mask) | (*tail & mask)) != DeviceModel::Status::kOk) {
                return refuse();
            }
        }
        return done();
    }
    case 'P':
        // P only acknowledges; nothing changes.
        if (minor < 3 || words.size() != 1) {
            return refuse();
        }
        return done();
    case 'A': {
        auto requested = number(1);
        // The new space lasts for later R, W, B and U until the next A or O.
        if (minor < 4 || words.size() != 2 || !requested || !device.HasSpace(*requested)) {
            return refuse();
        }
        session.space = *requested;
        return done();
    }
    case 'D': {
        uint32_t word = 0;
        // D always reads the CR space, whatever space the session chose.
        if (minor < 6 || words.size() != 1 ||
            device.Read(DeviceModel::kCrSpace, DeviceModel::kHwIdAddress, word) != DeviceModel::Status::kOk) {
            return refuse();
        }
        reply = "O ";
        AppendFormat(reply, "0x%x", word);
        return Outcome::kReply;
    }
    case 'I': {
        auto opcode = number(1);
        auto size = number(2);
        bool readOnly = words.size() == 4 && words[3] == "R";
        bool writes = words.size() == 5 && words[3] == "W";
        if (minor < 5 || !opcode || !size || *opcode > 0xffff || *size > 0xffff || (!readOnly && !writes)) {
            return refuse();
        }
        std::vector<uint8_t> image(*size);
        if (writes) {
            std::string_view text = words[4];
            auto bytes = text.substr(0, 2) == "0x" ? Bytes(text.substr(2), *size) : std::nullopt;
            if (!bytes) {
                return refuse();
            }
            image = std::move(*bytes);
        }
        IcmdExecutor executor;
        {
            std::lock_guard lock(mutex_);
            executor = icmd_;
        }
        IcmdAnswer answer = executor ? executor(device, static_cast<uint16_t>(*opcode), image, readOnly)
                                     : IcmdAnswer{kIcmdNotSupported, 0};
        if (answer.status != 0) {
            // A failure answers "E 0x<status>", and from minor 6 also " 0x<syndrome>".
            reply = "E ";
            AppendFormat(reply, "0x%x", answer.status);
            if (minor >= 6) {
                AppendFormat(reply, " 0x%x", answer.syndrome);
            }
            return Outcome::kReply;
        }
        reply = "O 0x";
        // The image, as the executor left it, goes back as hex after "O 0x"; size 0 gives "O 0x".
        AppendHex(reply, image.data(), image.size());
        return Outcome::kReply;
    }
    case 's': {
        auto secondary = number(1);
        // s only checks the index against kSecondaryCount and acknowledges; nothing is stored.
        if (minor < 7 || words.size() != 2 || !secondary || *secondary >= I2cBus::kSecondaryCount) {
            return refuse();
        }
        return done();
    }
    case 'r':
    case 'w': {
        auto width = number(1);
        auto secondary = number(2);
        auto count = number(3);
        auto offset = number(4);
        size_t expected = letter == 'r' ? 5 : 6;
        // The secondary must be a 7-bit address; width and offset reach the I2C bus unchecked.
        if (words.size() != expected || !width || !secondary || !count || !offset || *secondary >= 128 ||
            *count > kMaxI2cBytes) {
            return refuse();
        }
        if (letter == 'r') {
            std::vector<uint8_t> data(*count);
            if (!device.I2c().Read(static_cast<uint8_t>(*secondary), static_cast<int>(*width), *offset, data.data(),
                                   data.size())) {
                return refuse();
            }
            reply = "O ";
            // Example: two bytes 0x12 0x34 read give "O 2 1234"; count 0 gives "O 0".
            AppendFormat(reply, "%u", *count);
            if (*count > 0) {
                reply += ' ';
                AppendHex(reply, data.data(), data.size());
            }
            return Outcome::kReply;
        }
        // The write data is bare hex without "0x", unlike I: "w 1 0x50 2 0 abcd".
        auto data = Bytes(words[5], *count);
        if (!data || !device.I2c().Write(static_cast<uint8_t>(*secondary), static_cast<int>(*width), *offset,
                                         data->data(), data->size())) {
            return refuse();
        }
        return done();
    }
    case 'S':
        if (words.size() != 1) {
            return refuse();
        }
        // The server's master probes every address outside the reserved
        // ones; what acknowledges is there.
        reply = "O";
        // Addresses are listed in decimal: a target at 0x50 adds " 80". The loop stops at 0x78,
        // well before uint8_t would wrap.
        for (uint8_t secondary = 0x08; secondary <= 0x77; ++secondary) {
            if (device.I2c().Address(secondary) == I2cTarget::Answer::kAck) {
                AppendFormat(reply, " %u", secondary);
            }
        }
        return Outcome::kReply;
    default:
        return refuse();
    }
}

}  // namespace ztk_sim
